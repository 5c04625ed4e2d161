/*
 * Shows the server's sessions in a table that refreshes itself while it is visible, and lets the
 * administrator disconnect them or ban their addresses. Refresh walks the server's client list and
 * has ShowRow fill one row per session. FRows keeps what each row showed: the next refresh takes
 * the rate samples from it, and the two actions use it to turn selected rows back into sessions.
 * Its session pointers may outlive their sessions, so they are only compared with the live list,
 * not followed.
 */
#include "app/sessions_view.h"

#include "app/settings.h"

#include <QAction>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace {

constexpr int RefreshMs = 1000;
// The rate is what moved over this long.
constexpr auto RateWindow = std::chrono::seconds(5);

// Fixed to German like the table's texts, whatever the system's locale: 1234567 reads "1.234.567".
const QLocale& German() {
    static const QLocale Locale(QLocale::German, QLocale::Germany);
    return Locale;
}

// A day number of TDateTime as the local time of day.
QString TimeOfDay(TDateTime Days) {
    const QDateTime Epoch(QDate(1899, 12, 30), QTime(0, 0));
    return Epoch.addMSecs(std::llround(Days * 86'400'000.0)).toString("HH:mm:ss");
}

QString FileNameOf(const std::string& Path) {
    // Takes the last separator of either kind: "C:\pub\a.txt" gives "a.txt". A path without one is
    // returned whole.
    const std::size_t Slash = Path.find_last_of("\\/");
    return QString::fromStdString(Slash == std::string::npos ? Path : Path.substr(Slash + 1));
}

double Seconds(TFtpClock::duration Time) {
    return std::chrono::duration<double>(Time).count();
}

} // namespace

TSessionsTable::TSessionsTable(TFtpServer& Server, TLogSink& Log, QWidget* Parent)
    : QTableWidget(0, ColumnCount, Parent), FServer(Server), FLog(Log) {
    setObjectName("SessionsTable");
    setHorizontalHeaderLabels({"Benutzer", "Adresse", "Verbunden seit", "Ordner", "TLS",
                               "Übertragung", "Bytes", "Rate", "Fortschritt"});
    verticalHeader()->hide();
    // Every column as wide as its header and its cells; the progress takes the rest.
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    horizontalHeader()->setStretchLastSection(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setWordWrap(false);

    DisconnectAction = new QAction("Verbindung trennen", this);
    DisconnectAction->setObjectName("DisconnectAction");
    connect(DisconnectAction, &QAction::triggered, this, [this] { DisconnectSelected(); });
    addAction(DisconnectAction);
    BanAction = new QAction("Adresse sperren", this);
    BanAction->setObjectName("BanAction");
    connect(BanAction, &QAction::triggered, this, [this] { BanSelected(); });
    addAction(BanAction);
    // Qt builds the context menu from the actions added to the widget, in the order they were
    // added.
    setContextMenuPolicy(Qt::ActionsContextMenu);

    // Only set up here; showEvent starts it and hideEvent stops it.
    RefreshTimer = new QTimer(this);
    RefreshTimer->setObjectName("SessionsRefreshTimer");
    RefreshTimer->setInterval(RefreshMs);
    connect(RefreshTimer, &QTimer::timeout, this, [this] { Refresh(); });
}

void TSessionsTable::showEvent(QShowEvent* Event) {
    QTableWidget::showEvent(Event);
    // Filled at once, since the timer's first tick comes a full interval later.
    Refresh();
    RefreshTimer->start();
}

void TSessionsTable::hideEvent(QHideEvent* Event) {
    // FRows keeps its samples meanwhile. If a transfer is still running when the table shows
    // again, its first rate is the average since the last refresh before hiding.
    RefreshTimer->stop();
    QTableWidget::hideEvent(Event);
}

void TSessionsTable::Refresh() {
    // Points into FRows, so FRows must stay untouched until the loop is done. The new rows are
    // gathered in Rows and moved in at the end.
    std::unordered_map<const TFtpCtrlSocket*, const TRow*> Before;
    for (const TRow& Row : FRows)
        Before.emplace(Row.Session, &Row);
    const std::vector<TFtpCtrlSocket*>& Sessions = FServer.ClientList();
    std::vector<TRow> Rows(Sessions.size());
    // Rows are reused by position, not by session: when one leaves, those after it move up, and
    // ShowRow must write or clear every column.
    setRowCount(static_cast<int>(Sessions.size()));
    for (std::size_t N = 0; N < Sessions.size(); ++N) {
        TFtpCtrlSocket& Session = *Sessions[N];
        const auto Found = Before.find(&Session);
        // Not a session that has gone since and left its memory to this one.
        const TRow* Seen =
            Found != Before.end() && Found->second->ConnectedSince == Session.ConnectedSince
                ? Found->second
                : nullptr;
        ShowRow(static_cast<int>(N), Session, Seen, Rows[N]);
    }
    FRows = std::move(Rows);
}

void TSessionsTable::ShowRow(int Row, TFtpCtrlSocket& Session, const TRow* Before, TRow& Now) {
    const TDataChannel& Channel = Session.DataChannel;
    // Samples start out empty and are taken over below only when the same transfer goes on.
    Now = {&Session, Session.ConnectedSince, Channel.TransferStart(), Channel.TransferBytes(),
           TFtpClock::now(), {}};
    SetText(Row, colUser,
            Session.FtpState == ftpcReady ? QString::fromStdString(Session.UserName) : QString());
    SetText(Row, colAddress, QString::fromStdString(Session.PeerAddrCache));
    SetText(Row, colSince, TimeOfDay(Session.ConnectedAt));
    SetText(Row, colFolder, QString::fromStdString(Session.CurrentDir));
    const std::string Tls = Session.TlsOpen() ? Session.TlsDescription() : std::string();
    // Only the first word of the description is shown; without a blank, find gives npos and substr
    // keeps it whole.
    SetText(Row, colTls,
            Tls.empty() ? "nein" : QString::fromStdString(Tls.substr(0, Tls.find(' '))));

    // A listing is no file of the user's.
    const bool Transfers = Channel.Busy() && !Channel.TargetPath.empty();
    // Seen from the server: what it sends, the user downloads.
    const bool Download = Channel.Direction() == TDataDirection::Send;
    SetText(Row, colTransfer,
            Transfers ? (Download ? "↓ " : "↑ ") + FileNameOf(Channel.TargetPath) : QString());
    SetText(Row, colBytes, Transfers ? German().toString(qint64{Now.Bytes}) : QString());
    QString Rate;
    if (Transfers) {
        // Over the last few seconds, or since the start for a transfer no refresh saw before.
        const bool Seen = Before && Before->TransferStart == Now.TransferStart;
        // The start time identifies the transfer, so a second file in the same session does not
        // inherit the samples of the first.
        if (Seen) Now.Samples = Before->Samples;
        // Zero bytes at the start of the transfer: the first rate shown is the average since then.
        if (Now.Samples.empty()) Now.Samples.push_back({Now.TransferStart, 0});
        // Drops the oldest sample while the next one is old enough to span the window. With
        // samples at 0 to 6 s and now at 7 s, those at 0 and 1 go and the one at 2 stays, so the
        // rate covers 5 s.
        while (Now.Samples.size() > 1 && Now.At - Now.Samples[1].At >= RateWindow)
            Now.Samples.pop_front();
        const TSample& From = Now.Samples.front();
        const double Time = Seconds(Now.At - From.At);
        const std::int64_t Moved = Now.Bytes - From.Bytes;
        // Added after the measurement, so the current state is not compared with itself.
        Now.Samples.push_back({Now.At, Now.Bytes});
        // Megabytes of a million bytes: 10000000 bytes in 5 s read "2,0 MB/s". With no time passed
        // the rate is 0, not a division by zero.
        Rate = German().toString(Time > 0 ? static_cast<double>(Moved) / Time / 1e6 : 0.0, 'f', 1) +
               " MB/s";
        if (Channel.RateLimit > 0)
            Rate += " (höchstens " +
                    German().toString(static_cast<double>(Channel.RateLimit) / 1e6, 'f', 1) + ")";
    }
    SetText(Row, colRate, Rate);

    auto* Progress = qobject_cast<QProgressBar*>(cellWidget(Row, colProgress));
    // Only a download of known size has a bar. The test on the size also keeps the division below
    // from dividing by zero.
    if (!Transfers || !Download || Channel.TransferSize <= 0) {
        if (Progress) removeCellWidget(Row, colProgress);
        return;
    }
    if (!Progress) {
        Progress = new QProgressBar();
        Progress->setObjectName("TransferProgress");
        Progress->setRange(0, 1000);
        Progress->setFormat("%p %");
        setCellWidget(Row, colProgress, Progress);
    }
    // In thousandths: 1500000 of 2000000 bytes give 750, shown as 75 %. Capped at 1000, since
    // QProgressBar ignores a value outside its range.
    Progress->setValue(
        static_cast<int>(std::min<std::int64_t>(1000, Now.Bytes * 1000 / Channel.TransferSize)));
}

void TSessionsTable::SetText(int Row, int Column, const QString& Text) {
    QTableWidgetItem* Cell = item(Row, Column);
    if (!Cell) {
        Cell = new QTableWidgetItem();
        setItem(Row, Column, Cell);
    }
    // Unchanged text is left alone, which spares the table a change notice for each cell every
    // second.
    if (Cell->text() != Text) Cell->setText(Text);
}

std::vector<TFtpCtrlSocket*> TSessionsTable::SelectedSessions() const {
    std::vector<TFtpCtrlSocket*> Sessions;
    for (const QModelIndex& Index : selectionModel()->selectedRows()) {
        // The table's row number is an index into FRows, as both were filled in the same order.
        if (Index.row() >= static_cast<int>(FRows.size())) continue;
        const TRow& Row = FRows[static_cast<std::size_t>(Index.row())];
        for (TFtpCtrlSocket* Session : FServer.ClientList())
            // The same session, not a later one that got its address in memory.
            if (Session == Row.Session && Session->ConnectedSince == Row.ConnectedSince)
                Sessions.push_back(Session);
    }
    return Sessions;
}

void TSessionsTable::DisconnectSelected() {
    for (TFtpCtrlSocket* Session : SelectedSessions()) {
        // Checked again for each one, as ending a session before it may have changed the server's
        // list.
        if (!FServer.IsLiveSession(Session)) continue;
        // Logged before disconnecting, while the session's name and address can still be read.
        FLog.AppendStamped("! User: " + Session->UserName + " IP: " + Session->PeerAddrCache +
                           " disconnected by the administrator");
        FServer.Disconnect(Session);
    }
    Refresh();
}

void TSessionsTable::BanSelected() {
    // Addresses are copied and kept once each: three selected sessions from one address give one
    // ban and one log line.
    std::vector<std::string> Addresses;
    for (const TFtpCtrlSocket* Session : SelectedSessions())
        if (std::find(Addresses.begin(), Addresses.end(), Session->PeerAddrCache) ==
            Addresses.end())
            Addresses.push_back(Session->PeerAddrCache);
    // Without a ban time of its own the default one holds.
    const auto Time = FServer.Limits.BanTime > std::chrono::milliseconds::zero()
                          ? FServer.Limits.BanTime
                          : std::chrono::milliseconds(std::chrono::minutes(DefaultBanTime));
    // Whole minutes for the log only; the ban itself gets the exact time, so 90 s are logged as 1.
    const auto Minutes = std::chrono::duration_cast<std::chrono::minutes>(Time).count();
    for (const std::string& Address : Addresses) {
        FLog.AppendStamped("! IP: " + Address + " banned by the administrator for " +
                           std::to_string(Minutes) + " minutes");
        FServer.LoginGuard().BanAddress(Address, Time);
    }
    Refresh();
}
