# Runs when the install does, the one time the prefix is known: the unit names the program below
# it. Each install writes its own copy first, so installs of one build at once keep apart.
file(READ "${FTP_UNIT_SOURCE}" Unit)
set(Program "${CMAKE_INSTALL_PREFIX}/${FTP_BINDIR}/ftpserv")
string(REPLACE "ExecStart=/usr/bin/ftpserv " "ExecStart=${Program} " Unit "${Unit}")
string(RANDOM LENGTH 16 Copy)
file(WRITE "${FTP_UNIT_STAGE}/${Copy}/ftpserv.service" "${Unit}")
file(INSTALL "${FTP_UNIT_STAGE}/${Copy}/ftpserv.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(REMOVE_RECURSE "${FTP_UNIT_STAGE}/${Copy}")
