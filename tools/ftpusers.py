"""The layout of FTPUSERS.DAT, for reading it and for the tests: 250 records of 360 bytes; each
field of a record is a length byte followed by room for its characters. Only the first "length"
characters belong to the value; the program keeps the bytes behind them as it read them, and
clears them when it sets a new value. Whatever follows the 250th record it writes back as it
was. Change users with "ftpserv user", which a running server takes at once: a file written
beside it would be overwritten when it closes."""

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
