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
!define UNINSTALL_ROOT "Software\Microsoft\Windows\CurrentVersion\Uninstall"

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
!include "LogicLib.nsh"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Korean"

; What this installer lays down, one relative path a line (folders last, each ending in "\"): packed
; beside the program, read back by the next install and by the uninstaller, which delete exactly
; these names and nothing else of the folder.
!define FILE_LIST "${APP_ID}.files"
; Exit codes of a silent run that the update helper sees: the folder is not ours, the program
; did not end in time.
!define EXIT_FOREIGN_FOLDER 2
!define EXIT_STILL_RUNNING 3
; How long a silent run waits for a running copy to end: 120 looks, 500 ms apart.
!define RUNNING_LOOKS 120

Var UninstallKey

!macro DEFINE_SHARED un
; Deletes the names of the list in $INSTDIR that a former install left. A name that could leave
; the folder (a drive, a root, "..") is skipped: the list is only as trusted as the folder.
Function ${un}RemoveListed
    ClearErrors
    FileOpen $0 "$INSTDIR\${FILE_LIST}" r
    ${If} ${Errors}
        Return
    ${EndIf}
    ${Do}
        ClearErrors
        FileRead $0 $1
        ${If} ${Errors}
            ${Break}
        ${EndIf}
        ; Strip the line break.
        ${Do}
            StrCpy $2 $1 1 -1
            ${If} $2 == "$\r"
            ${OrIf} $2 == "$\n"
                StrCpy $1 $1 -1
            ${Else}
                ${Break}
            ${EndIf}
        ${Loop}
        ${If} $1 == ""
            ${Continue}
        ${EndIf}
        ; Refuse ":" anywhere, a leading "\" and any ".." in the name.
        StrCpy $3 0
        StrCpy $4 0
        StrLen $5 $1
        ${Do}
            ${IfThen} $3 >= $5 ${|} ${Break} ${|}
            StrCpy $2 $1 1 $3
            ${IfThen} $2 == ":" ${|} StrCpy $4 1 ${|}
            StrCpy $2 $1 2 $3
            ${IfThen} $2 == ".." ${|} StrCpy $4 1 ${|}
            IntOp $3 $3 + 1
        ${Loop}
        StrCpy $2 $1 1
        ${IfThen} $2 == "\" ${|} StrCpy $4 1 ${|}
        ${If} $4 == 1
            ${Continue}
        ${EndIf}
        StrCpy $2 $1 1 -1
        ${If} $2 == "\"
            ; Only an empty folder goes.
            RMDir "$INSTDIR\$1"
        ${Else}
            Delete "$INSTDIR\$1"
        ${EndIf}
    ${Loop}
    FileClose $0
    Delete "$INSTDIR\${FILE_LIST}"
FunctionEnd

; Waits for the running copies of the program (the program mutex) to end. Interactive: asks to
; close them, and "다시 시도" looks again. Silent (the update helper): looks for about a minute, then
; fails with EXIT_STILL_RUNNING.
Function ${un}WaitForProgram
    StrCpy $1 0
    ${Do}
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\${APP_ID}") p .r0'
        ${If} $0 == 0
            ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
        ${If} ${Silent}
            ${If} $1 >= ${RUNNING_LOOKS}
                SetErrorLevel ${EXIT_STILL_RUNNING}
                Quit
            ${EndIf}
            IntOp $1 $1 + 1
            Sleep 500
        ${Else}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME}가 실행 중입니다. 창과 작업을 모두 닫은 뒤 '다시 시도'를 누르세요." IDRETRY retry
            SetErrorLevel ${EXIT_STILL_RUNNING}
            Quit
            retry:
        ${EndIf}
    ${Loop}
FunctionEnd

; The uninstall entry of this folder: ${APP_ID} when it is free, names this folder or an install
; that is gone, else the first of ${APP_ID}.2 .. .9 that is, so that an install elsewhere keeps
; its own entry.
Function ${un}FindUninstallKey
    StrCpy $1 1
    ${Do}
        ${If} $1 == 1
            StrCpy $UninstallKey "${UNINSTALL_ROOT}\${APP_ID}"
        ${Else}
            StrCpy $UninstallKey "${UNINSTALL_ROOT}\${APP_ID}.$1"
        ${EndIf}
        ReadRegStr $2 HKCU $UninstallKey "InstallLocation"
        ${If} $2 == ""
        ${OrIf} $2 == $INSTDIR
            Return
        ${EndIf}
        ; An entry whose install is gone (its folder deleted by hand) is free again.
        ${IfNot} ${FileExists} "$2\Uninstall.exe"
            Return
        ${EndIf}
        IntOp $1 $1 + 1
    ${LoopUntil} $1 > 9
    StrCpy $UninstallKey "${UNINSTALL_ROOT}\${APP_ID}.9"
FunctionEnd
!macroend
!insertmacro DEFINE_SHARED ""
!insertmacro DEFINE_SHARED "un."

Function .onInit
    ; Per user only: the shell folders of the user, never those of all users.
    SetShellVarContext current
FunctionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

; A folder that holds anything is taken only when it is an earlier install of this program.
Function CheckFolder
    IfFileExists "$INSTDIR\${APP_ID}.package.json" done
    ClearErrors
    FindFirst $0 $1 "$INSTDIR\*"
    ${DoUntil} ${Errors}
        ${If} $1 != "."
        ${AndIf} $1 != ".."
        ${AndIf} $1 != ""
            FindClose $0
            MessageBox MB_OK|MB_ICONSTOP "이 폴더에는 다른 파일이 있어 설치하지 않습니다: $INSTDIR$\r$\n비어 있는 폴더나 이 프로그램을 설치했던 폴더를 고르세요." /SD IDOK
            SetErrorLevel ${EXIT_FOREIGN_FOLDER}
            Quit
        ${EndIf}
        FindNext $0 $1
    ${Loop}
    FindClose $0
done:
FunctionEnd

Section "Install"
    Call CheckFolder
    Call WaitForProgram
    SetOutPath "$INSTDIR"
    ; An update takes away what the earlier install laid down, by its list: no file of an older
    ; version stays behind, and nothing else in the folder is touched.
    Call RemoveListed
    File "${STAGE}\${EXE}"
    File "${STAGE}\${APP_ID}.package.json"
    File /r "${STAGE}\data"
    ; Qt (LGPL-3) as DLLs beside the executable, with the mingw runtime they import and their plugins.
    File "${STAGE}\*.dll"
    File /r "${STAGE}\platforms"
    File /r "${STAGE}\imageformats"
    File /r "${STAGE}\styles"
    File "${STAGE}\${FILE_LIST}"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE}"

    Call FindUninstallKey
    WriteRegStr HKCU $UninstallKey "DisplayName" "${APP_NAME}"
    WriteRegStr HKCU $UninstallKey "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU $UninstallKey "Publisher" "Zelvane"
    WriteRegStr HKCU $UninstallKey "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU $UninstallKey "DisplayIcon" "$INSTDIR\${EXE}"
    WriteRegStr HKCU $UninstallKey "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU $UninstallKey "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU $UninstallKey "NoModify" 1
    WriteRegDWORD HKCU $UninstallKey "NoRepair" 1
SectionEnd

Section "Uninstall"
    Call un.WaitForProgram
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
    ; Exactly what the install laid down, by its list.
    Call un.RemoveListed
    Delete "$INSTDIR\Uninstall.exe"
    ; Only an empty folder goes: anything the user put there stays.
    RMDir "$INSTDIR"
    Call un.FindUninstallKey
    ReadRegStr $0 HKCU $UninstallKey "InstallLocation"
    ${If} $0 == $INSTDIR
        DeleteRegKey HKCU $UninstallKey
    ${EndIf}
SectionEnd
