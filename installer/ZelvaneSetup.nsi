; The per-user Windows installer: ZelvaneSetup-<version>.exe, built on Linux with NSIS (makensis).
;   makensis -DVERSION=1.2.0 -DSTAGE=<cmake --install prefix> -DOUTFILE=<exe> -DFILES=<nsh> -DUNFILES=<nsh>
;            [-DSIGN_SCRIPT=<scripts/sign-pe.sh>] ZelvaneSetup.nsi
; installer/pack.sh prepares the stage and writes FILES and UNFILES (the staged files in a fixed order).
; Installs the installed layout (the executable, its package file and data\) into the user's
; local programs folder without administrator rights, with a Start-menu entry and an uninstaller
; that first takes the daily task away. "/S" runs it silently: the update helper does so.
Unicode true
; 64-bit stubs: the program is x86_64 only, and Wine without its 32-bit part runs 64-bit installers only.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION | STAGE | OUTFILE | FILES | UNFILES
    !error "VERSION, STAGE, OUTFILE, FILES and UNFILES must be defined"
!endif

!ifdef SIGN_SCRIPT
    ; Authenticode: the uninstaller as makensis writes it into the installer, then the installer.
    !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"'
    !finalize 'bash "${SIGN_SCRIPT}" "%1"'
!endif

!define APP_ID "ZelvanePromoCollector"
!define APP_NAME "Zelvane 프로모션 수집기"
!define EXE "ZelvanePromoCollector.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_ID}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP_NAME} 설치"
VIAddVersionKey /LANG=0 "LegalCopyright" "Zelvane"

!include "MUI2.nsh"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Korean"

Function .onInit
    ; Per user only: the shell folders of the user, never those of all users.
    SetShellVarContext current
FunctionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

Section "Install"
    SetOutPath "$INSTDIR"
    ; An update replaces the data folder as a whole: no file of an older version stays behind.
    RMDir /r "$INSTDIR\data"
    ; Qt (LGPL-3) as DLLs beside the executable, with the mingw runtime they import and their plugins,
    ; and the licence texts of all that is shipped.
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\styles"
    RMDir /r "$INSTDIR\licenses"
    !include "${FILES}"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE}"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Zelvane"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    ; The daily task starts this executable: take it away while the executable is still there.
    ; Its own messages go nowhere (it has no console); a failure does not stop the removal.
    IfFileExists "$INSTDIR\${EXE}" 0 +2
        ExecWait '"$INSTDIR\${EXE}" --unregister'
    Delete "$SMPROGRAMS\${APP_NAME}.lnk"
    !include "${UNFILES}"
    RMDir /r "$INSTDIR\data"
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\styles"
    RMDir /r "$INSTDIR\licenses"
    Delete "$INSTDIR\Uninstall.exe"
    ; Only an empty folder goes: anything the user put there stays.
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
