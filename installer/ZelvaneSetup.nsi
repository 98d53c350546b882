; The per-user Windows installer: ZelvaneSetup-<version>.exe, built on Linux with NSIS (makensis).
;   makensis -DVERSION=1.2.0 -DSTAGE=<cmake --install prefix> -DOUTFILE=<exe> ZelvaneSetup.nsi
; Installs the installed layout (the executable, its package file and data\) into the user's
; local programs folder without administrator rights, with a Start-menu entry and an uninstaller
; that first takes the daily task away. "/S" runs it silently: the update helper does so.
Unicode true
; 64-bit stubs: the program is x86_64 only, and Wine without its 32-bit part runs 64-bit installers only.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION | STAGE | OUTFILE
    !error "VERSION, STAGE and OUTFILE must be defined"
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
    File "${STAGE}\${EXE}"
    File "${STAGE}\${APP_ID}.package.json"
    File /r "${STAGE}\data"
    ; Qt (LGPL-3) as DLLs beside the executable, with the mingw runtime they import and their plugins.
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\styles"
    File "${STAGE}\*.dll"
    File /r "${STAGE}\platforms"
    File /r "${STAGE}\imageformats"
    File /r "${STAGE}\styles"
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
    ; Its own messages go nowhere (it has no console); its exit code says when the task may still be
    ; there (its owner could not be read, or removing it failed). That does not stop the removal.
    IfFileExists "$INSTDIR\${EXE}" 0 task_done
        ExecWait '"$INSTDIR\${EXE}" --unregister' $0
        StrCmp $0 "0" task_done
        DetailPrint "매일 자동 수집 예약(${APP_ID}-Daily)의 주인을 확인하지 못해(또는 풀지 못해) 그대로 두었습니다."
        MessageBox MB_OK|MB_ICONEXCLAMATION "매일 자동 수집 예약(${APP_ID}-Daily)의 주인을 확인하지 못해(또는 풀지 못해) 그대로 두었습니다.$\n$\n작업 스케줄러에서 이 예약을 확인해 지워 주세요." /SD IDOK
    task_done:
    Delete "$SMPROGRAMS\${APP_NAME}.lnk"
    Delete "$INSTDIR\${EXE}"
    Delete "$INSTDIR\${APP_ID}.package.json"
    RMDir /r "$INSTDIR\data"
    Delete "$INSTDIR\Qt6*.dll"
    Delete "$INSTDIR\libstdc++-6.dll"
    Delete "$INSTDIR\libgcc_s_seh-1.dll"
    Delete "$INSTDIR\libwinpthread-1.dll"
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\styles"
    Delete "$INSTDIR\Uninstall.exe"
    ; Only an empty folder goes: anything the user put there stays.
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
