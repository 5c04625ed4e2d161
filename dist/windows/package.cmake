# Stages the Windows build as shipped (the program for the console and its twin for the
# desktop, the DLLs it loads, the platform and style
# plugins, the README and the licences), then zips it and makes the NSIS installer.
#     cmake "-DPROGRAMS=ftpserv.exe;ftpservw.exe" -DPREFIX=<prerequisites> -DSOURCE=<project> -DOUT=<folder>
#           -DCOMPILER=<the target's g++> -P package.cmake
set(Stage ${OUT}/ftpserv)
file(REMOVE_RECURSE ${Stage})
file(MAKE_DIRECTORY ${Stage}/platforms ${Stage}/styles ${Stage}/licenses)
file(COPY ${PROGRAMS} DESTINATION ${Stage})
foreach(Dll Qt6Core Qt6Gui Qt6Widgets Qt6Network libcrypto-3-x64 libssl-3-x64)
    file(COPY ${PREFIX}/bin/${Dll}.dll DESTINATION ${Stage})
endforeach()
# The compiler's own runtime, wherever this MinGW keeps it.
foreach(Dll libstdc++-6 libgcc_s_seh-1 libwinpthread-1)
    execute_process(COMMAND ${COMPILER} -print-file-name=${Dll}.dll
                    OUTPUT_VARIABLE Found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${Found}")
        file(GLOB Found /usr/x86_64-w64-mingw32/lib/${Dll}.dll /usr/lib/gcc/x86_64-w64-mingw32/*-posix/${Dll}.dll)
        list(GET Found 0 Found)
    endif()
    file(COPY ${Found} DESTINATION ${Stage})
endforeach()
file(COPY ${PREFIX}/plugins/platforms/qwindows.dll DESTINATION ${Stage}/platforms)
file(COPY ${PREFIX}/plugins/styles/qwindowsvistastyle.dll DESTINATION ${Stage}/styles)
file(GLOB Licences ${PREFIX}/licenses/*)
file(COPY ${Licences} DESTINATION ${Stage}/licenses)
# Windows' editors want CR LF.
file(READ ${SOURCE}/README.md Readme)
string(REPLACE "\n" "\r\n" Readme "${Readme}")
file(WRITE ${Stage}/README.txt "${Readme}")

file(REMOVE ${OUT}/ftpserv-windows-x64.zip)
execute_process(COMMAND zip -qr9 ${OUT}/ftpserv-windows-x64.zip ftpserv WORKING_DIRECTORY ${OUT}
                RESULT_VARIABLE Zipped)
if(NOT Zipped EQUAL 0)
    message(FATAL_ERROR "zip failed")
endif()
execute_process(COMMAND makensis -V2 -DSTAGE=${Stage} -DOUTFILE=${OUT}/ftpserv-windows-x64-setup.exe
                        ${SOURCE}/dist/windows/installer.nsi
                RESULT_VARIABLE Installer)
if(NOT Installer EQUAL 0)
    message(FATAL_ERROR "makensis failed")
endif()
message(STATUS "${OUT}/ftpserv-windows-x64.zip and ${OUT}/ftpserv-windows-x64-setup.exe")
