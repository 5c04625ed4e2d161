// "ftpserv user add|set|remove|list": the accounts of a data folder from the command line,
// without a display. With a server on the folder the change goes to it and is in force at
// once; without one the command edits FTPUSERS.DAT itself, holding the folder's lock.
#pragma once

// argv[1] is "user". Returns the exit status: 0 done, 1 refused, 2 bad usage.
int RunUserCommand(int argc, char** argv);
