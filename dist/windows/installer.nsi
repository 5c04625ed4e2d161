; The installer of the Windows build: the program below Program Files, a Start menu entry
; (the twin without a console),
; and an uninstaller that removes what it installed and leaves the users' data (FTPUSERS.DAT,
; ftpserv.ini and the certificate in %APPDATA%\Hollimer FTP Server) as it is.
; makensis -DSTAGE=<folder with ftpserv.exe and its files> -DOUTFILE=<setup.exe> installer.nsi
Unicode true
!include "MUI2.nsh"

Name "Hollimer FTP-Server"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Hollimer FTP Server"
InstallDirRegKey HKLM "Software\Hollimer FTP Server" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

Section "Hollimer FTP-Server"
    SetOutPath "$INSTDIR"
    File /r "${STAGE}\*.*"
    WriteRegStr HKLM "Software\Hollimer FTP Server" "InstallDir" "$INSTDIR"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateDirectory "$SMPROGRAMS\Hollimer FTP-Server"
    CreateShortCut "$SMPROGRAMS\Hollimer FTP-Server\Hollimer FTP-Server.lnk" "$INSTDIR\ftpservw.exe"
    CreateShortCut "$SMPROGRAMS\Hollimer FTP-Server\Deinstallieren.lnk" "$INSTDIR\Uninstall.exe"
    WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\HollimerFtpServer" \
        "DisplayName" "Hollimer FTP-Server"
    WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\HollimerFtpServer" \
        "UninstallString" '"$INSTDIR\Uninstall.exe"'
SectionEnd

Section "Uninstall"
    ; Only what the installer put there: the users' data lives in %APPDATA% and stays.
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\styles"
    RMDir /r "$INSTDIR\licenses"
    Delete "$INSTDIR\*.dll"
    Delete "$INSTDIR\ftpserv.exe"
    Delete "$INSTDIR\ftpservw.exe"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    RMDir /r "$SMPROGRAMS\Hollimer FTP-Server"
    DeleteRegKey HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\HollimerFtpServer"
    DeleteRegKey HKLM "Software\Hollimer FTP Server"
SectionEnd
