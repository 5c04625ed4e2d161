// Line by line, so that nothing but the value of the key changes.
#include "app/ini_text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

struct TLine {
    std::string Body;
    std::string End; // "\n", "\r\n", or empty for a last line without one
};

// A byte order mark, as editors on Windows put it first, is no part of the first line.
constexpr const char* ByteOrderMark = "\xEF\xBB\xBF";

std::vector<TLine> LinesOf(const std::string& Text) {
    std::vector<TLine> Lines;
    std::size_t At = Text.starts_with(ByteOrderMark) ? 3 : 0;
    while (At < Text.size()) {
        const std::size_t Break = Text.find('\n', At);
        if (Break == std::string::npos) {
            Lines.push_back({Text.substr(At), ""});
            break;
        }
        const bool Crlf = Break > At && Text[Break - 1] == '\r';
        Lines.push_back({Text.substr(At, Break - At - (Crlf ? 1 : 0)), Crlf ? "\r\n" : "\n"});
        At = Break + 1;
    }
    return Lines;
}

std::string Trimmed(const std::string& Text) {
    const std::size_t First = Text.find_first_not_of(" \t");
    if (First == std::string::npos) return {};
    return Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
}

// The name of a "[Section]" line; nothing for any other line.
bool IsSectionLine(const std::string& Body, std::string& Name) {
    const std::string Line = Trimmed(Body);
    if (Line.size() < 2 || Line.front() != '[' || Line.back() != ']') return false;
    Name = Trimmed(Line.substr(1, Line.size() - 2));
    return true;
}

// The key of a "Key = value" line (a comment line has none).
bool IsKeyLine(const std::string& Body, std::string& Key) {
    const std::string Line = Trimmed(Body);
    if (Line.empty() || Line.front() == ';') return false;
    const std::size_t Equals = Body.find('=');
    if (Equals == std::string::npos) return false;
    Key = Trimmed(Body.substr(0, Equals));
    return true;
}

// QSettings trims unquoted values, splits them at commas, ends them at a semicolon, unescapes
// backslashes and quotes, and takes a leading @ as a type mark.
std::string Escaped(const std::string& Value) {
    std::string Text = !Value.empty() && Value.front() == '@' ? "@" + Value : Value;
    const bool Blank = !Text.empty() && (Text.front() == ' ' || Text.front() == '\t' ||
                                         Text.back() == ' ' || Text.back() == '\t');
    bool Special = Blank;
    for (const char Character : Text)
        if (Character == ',' || Character == ';' || Character == '"' || Character == '\\' ||
            static_cast<unsigned char>(Character) < 0x20)
            Special = true;
    if (!Special) return Text;
    std::string Quoted = "\"";
    for (const char Character : Text) {
        switch (Character) {
        case '"':
            Quoted += "\\\"";
            break;
        case '\\':
            Quoted += "\\\\";
            break;
        case '\t':
            Quoted += "\\t";
            break;
        case '\r':
            Quoted += "\\r";
            break;
        case '\n':
            Quoted += "\\n";
            break;
        default:
            Quoted += Character;
        }
    }
    return Quoted + "\"";
}

// Where a semicolon outside quotes starts a comment after a value, or the end.
std::size_t CommentStart(const std::string& Body, std::size_t From) {
    bool Quoted = false;
    for (std::size_t At = From; At < Body.size(); ++At) {
        if (Body[At] == '\\')
            ++At;
        else if (Body[At] == '"')
            Quoted = !Quoted;
        else if (Body[At] == ';' && !Quoted)
            return At;
    }
    return Body.size();
}

int HexDigit(char Character) {
    if (Character >= '0' && Character <= '9') return Character - '0';
    if (Character >= 'a' && Character <= 'f') return Character - 'a' + 10;
    if (Character >= 'A' && Character <= 'F') return Character - 'A' + 10;
    return -1;
}

// Quotes and escapes undone, blanks around unquoted parts dropped, a semicolon outside quotes
// ending the value, and the items of a list joined by commas.
std::string Unescaped(const std::string& Raw) {
    std::string Value, Item;
    std::size_t Kept = 0; // Item's length up to its last character that is no trailing blank
    bool Quoted = false;
    const auto Keep = [&](char Character) {
        Item += Character;
        Kept = Item.size();
    };
    for (std::size_t At = 0; At < Raw.size(); ++At) {
        const char Character = Raw[At];
        if (Character == '"') {
            Quoted = !Quoted;
            Kept = Item.size();
        } else if (Character == '\\' && At + 1 < Raw.size()) {
            const char Next = Raw[++At];
            switch (Next) {
            case 'a':
                Keep('\a');
                break;
            case 'b':
                Keep('\b');
                break;
            case 'f':
                Keep('\f');
                break;
            case 'n':
                Keep('\n');
                break;
            case 'r':
                Keep('\r');
                break;
            case 't':
                Keep('\t');
                break;
            case 'v':
                Keep('\v');
                break;
            case 'x': {
                int Code = 0;
                while (At + 1 < Raw.size() && HexDigit(Raw[At + 1]) >= 0)
                    Code = Code * 16 + HexDigit(Raw[++At]);
                Keep(static_cast<char>(Code));
                break;
            }
            case '"':
            case '\'':
            case '\\':
            case '?':
                Keep(Next);
                break;
            default:
                // An octal code; any other escape stands for nothing.
                if (Next >= '0' && Next <= '7') {
                    int Code = Next - '0';
                    while (At + 1 < Raw.size() && Raw[At + 1] >= '0' && Raw[At + 1] <= '7')
                        Code = Code * 8 + (Raw[++At] - '0');
                    Keep(static_cast<char>(Code));
                }
            }
        } else if (!Quoted && Character == ';') {
            break;
        } else if (!Quoted && Character == ',') {
            Value += Item.substr(0, Kept) + ",";
            Item.clear();
            Kept = 0;
        } else if (!Quoted && (Character == ' ' || Character == '\t')) {
            if (!Item.empty()) Item += Character;
        } else {
            Keep(Character);
        }
    }
    return Value + Item.substr(0, Kept);
}

} // namespace

std::optional<std::string> IniValue(const std::string& Text, const std::string& Section,
                                    const std::string& Key) {
    std::optional<std::string> Found;
    std::string Current;
    for (const TLine& Line : LinesOf(Text)) {
        std::string Name;
        if (IsSectionLine(Line.Body, Name)) {
            Current = Name;
        } else if (Current == Section && IsKeyLine(Line.Body, Name) && Name == Key) {
            const std::string Raw = Trimmed(Line.Body.substr(Line.Body.find('=') + 1));
            std::string Value = Unescaped(Raw);
            // QSettings' type marks: "@@" is an "@", an unknown type no value.
            if (Value.starts_with("@@"))
                Value.erase(0, 1);
            else if (Value.starts_with("@"))
                continue;
            Found = Value;
        }
    }
    return Found;
}

std::string WithIniValue(const std::string& Text, const std::string& Section,
                         const std::string& Key, const std::string& Value) {
    std::vector<TLine> Lines = LinesOf(Text);
    const std::string NewLine =
        Lines.empty() || Lines.front().End.empty() ? "\n" : Lines.front().End;
    const std::string Written = Escaped(Value);
    std::string Current;
    bool Found = false;
    std::ptrdiff_t After = -1; // the last line of the section's last key, or its header
    for (std::size_t N = 0; N < Lines.size(); ++N) {
        std::string Name;
        if (IsSectionLine(Lines[N].Body, Name)) {
            Current = Name;
            if (Current == Section) After = static_cast<std::ptrdiff_t>(N);
            continue;
        }
        if (Current != Section || !IsKeyLine(Lines[N].Body, Name)) continue;
        After = static_cast<std::ptrdiff_t>(N);
        if (Name != Key) continue;
        // The spacing around "=" stays as it was, and so does a comment after the value.
        std::string& Body = Lines[N].Body;
        const std::size_t ValueAt = Body.find_first_not_of(" \t", Body.find('=') + 1);
        std::string Comment;
        if (ValueAt != std::string::npos) {
            const std::size_t At = CommentStart(Body, ValueAt);
            Comment = Body.substr(std::min(At, Body.find_last_not_of(" \t", At - 1) + 1));
        }
        Body = Body.substr(0, ValueAt == std::string::npos ? Body.size() : ValueAt) + Written +
               Comment;
        Found = true;
    }
    if (!Found) {
        const TLine Entry{Key + "=" + Written, NewLine};
        // Only a line that gets one after it needs a line end.
        const bool AtTheEnd = After < 0 || After + 1 == static_cast<std::ptrdiff_t>(Lines.size());
        if (AtTheEnd && !Lines.empty() && Lines.back().End.empty()) Lines.back().End = NewLine;
        if (After >= 0) {
            Lines.insert(Lines.begin() + After + 1, Entry);
        } else {
            if (!Lines.empty() && !Trimmed(Lines.back().Body).empty())
                Lines.push_back({"", NewLine});
            Lines.push_back({"[" + Section + "]", NewLine});
            Lines.push_back(Entry);
        }
    }
    std::string Result = Text.starts_with(ByteOrderMark) ? ByteOrderMark : "";
    for (const TLine& Line : Lines)
        Result += Line.Body + Line.End;
    return Result;
}
