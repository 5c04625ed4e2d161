"""The layout of FTPUSERS.DAT, for the tools and the tests: 250 records of 360 bytes; each field
of a record is a length byte followed by room for its characters. Only the first "length"
characters belong to the value; the program keeps the bytes behind them as it read them, and
clears them when it sets a new value."""
import os
import tempfile

RECORD_SIZE = 360
RECORD_COUNT = 250
# The offset of each field's length byte, and the room behind it.
FIELDS = {"name": (0, 50), "password": (51, 50), "path": (102, 254), "rights": (357, 2)}


def field(image, which):
    """The value of one field, as bytes; a length byte beyond the room counts as the room."""
    offset, room = FIELDS[which]
    return bytes(image[offset + 1:offset + 1 + min(image[offset], room)])


def fields(image):
    """Name, password, path and rights of a record, as text."""
    return tuple(field(image, which).decode() for which in FIELDS)


def set_field(image, which, value, left_over=b"\0"):
    """Gives one field of a bytearray record a new value (bytes). The room behind it is cleared,
    or filled with left_over repeated, as an earlier, longer value would have left it."""
    offset, room = FIELDS[which]
    if len(value) > room:
        raise ValueError(f"the {which} is longer than {room} bytes")
    image[offset] = len(value)
    image[offset + 1:offset + 1 + room] = value + (left_over * room)[len(value):room]


def record(name="", password="", path="", rights="r", left_over=b"\0"):
    """One record image with these values (text)."""
    image = bytearray(RECORD_SIZE)
    for which, value in zip(FIELDS, (name, password, path, rights)):
        set_field(image, which, value.encode(), left_over)
    return bytes(image)


def empty_table():
    """What the program itself starts from without a file: empty users with rights "r"."""
    return [bytearray(record()) for _ in range(RECORD_COUNT)]


def read_table(path):
    """The records of a file, or the empty table when there is none; raises ValueError for a
    file with fewer records. Bytes after the last record are not read."""
    if not os.path.exists(path):
        return empty_table()
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < RECORD_SIZE * RECORD_COUNT:
        raise ValueError(f"{path} holds fewer than {RECORD_COUNT} records")
    return [bytearray(data[i * RECORD_SIZE:(i + 1) * RECORD_SIZE]) for i in range(RECORD_COUNT)]


def write_table(path, table):
    """Writes the records aside, readable by the owner only (they hold passwords), then moves
    them into place, so a failed write leaves the old file whole."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, aside = tempfile.mkstemp(prefix=".FTPUSERS.", dir=folder)
    try:
        with os.fdopen(handle, "wb") as f:
            os.fchmod(f.fileno(), 0o600)
            for image in table:
                f.write(image)
        os.replace(aside, path)
    except BaseException:
        os.unlink(aside)
        raise
