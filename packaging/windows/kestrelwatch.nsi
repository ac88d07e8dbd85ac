; The Windows installer: a per-user install (no administrator) into
; %LOCALAPPDATA%\Programs\Kestrelwatch, a Start-menu entry, an optional entry
; that starts the program at login, an entry in the list of installed programs
; and an uninstaller that removes what was installed and nothing else.
;
; Made by scripts/windows-package, which passes:
;   KW_VERSION    the program's version (1.2.3)
;   KW_OUTFILE    the installer to write
;   KW_FILES      an include file of SetOutPath/File lines: the portable folder
;   KW_UNFILES    an include file of Delete/RMDir lines for the same files,
;                 deepest first
;   KW_NOTICE     the licence notice shown before installing
;   KW_ICON       the installer's and uninstaller's icon (.ico)
;
; Silent runs: `setup.exe /S` installs with the default choices (no start at
; login, or the earlier choice on a reinstall); `/STARTATLOGIN` adds the login
; entry; `/D=FOLDER` (last) installs
; elsewhere. `uninstall.exe /S` removes it without a question.
;
; The user's own files (config.json, the log, outbox\, clips) are never in the
; install folder: started from it, the program keeps them in
; %LOCALAPPDATA%\Kestrelwatch, which the uninstaller leaves alone.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define KW_NAME "Kestrelwatch"
!define KW_EXE "kestrelwatch.exe"
!define KW_UNINSTALLER "uninstall.exe"
!define KW_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelwatch"
!define KW_SETTINGS_KEY "Software\Kestrelwatch"
!define KW_SHORTCUT "Kestrelwatch.lnk"

Name "${KW_NAME}"
Caption "${KW_NAME} ${KW_VERSION} セットアップ"
OutFile "${KW_OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kestrelwatch"
InstallDirRegKey HKCU "${KW_SETTINGS_KEY}" "InstallDir"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${KW_VERSION}.0"
VIAddVersionKey /LANG=1041 "ProductName" "${KW_NAME}"
VIAddVersionKey /LANG=1041 "ProductVersion" "${KW_VERSION}"
VIAddVersionKey /LANG=1041 "FileVersion" "${KW_VERSION}"
VIAddVersionKey /LANG=1041 "FileDescription" "${KW_NAME} セットアップ"
VIAddVersionKey /LANG=1041 "LegalCopyright" "GNU GPL version 2 or later (see licenses\README.txt)"

!define MUI_ICON "${KW_ICON}"
!define MUI_UNICON "${KW_ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "${KW_NAME} を起動する"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram

!insertmacro MUI_PAGE_LICENSE "${KW_NOTICE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Japanese"

; Files of a running program cannot be replaced or removed: the user is asked
; to quit it first (silent runs give up with an error).
!macro KW_WAIT_FOR_PROGRAM_END UN
Function ${UN}WaitForProgramEnd
  Push $0
  Push $1
  ${UN}CheckAgain:
  StrCpy $1 ""
  ${If} ${FileExists} "$INSTDIR\kestrelwatch.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\kestrelwatch.exe" a
    ${If} ${Errors}
      StrCpy $1 "kestrelwatch.exe"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\kestrelwatch-filecam.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\kestrelwatch-filecam.exe" a
    ${If} ${Errors}
      StrCpy $1 "kestrelwatch-filecam.exe"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
  ${If} $1 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${KW_NAME} ($1) が動作中です。$\r$\nタスクトレイのアイコンのメニューから「終了」を選んでから「再試行」を押してください。" \
      /SD IDCANCEL IDRETRY ${UN}CheckAgain
    SetErrorLevel 2
    Quit
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro KW_WAIT_FOR_PROGRAM_END ""
!insertmacro KW_WAIT_FOR_PROGRAM_END "un."

Section "${KW_NAME} (必須)" SecProgram
  SectionIn RO
  Call WaitForProgramEnd
  ; Over an earlier install, its own uninstaller removes its files first (in
  ; place: _?= keeps it from copying itself away), so that nothing of the
  ; older version stays behind; the user's files are not among them.
  ${If} ${FileExists} "$INSTDIR\${KW_UNINSTALLER}"
    ExecWait '"$INSTDIR\${KW_UNINSTALLER}" /S _?=$INSTDIR'
    Delete "$INSTDIR\${KW_UNINSTALLER}"
  ${EndIf}
  !include "${KW_FILES}"
  ; The shortcuts start the program in its own folder, from where it moves to
  ; the user's data folder by itself.
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${KW_UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${KW_SHORTCUT}" "$INSTDIR\${KW_EXE}" "" "$INSTDIR\${KW_EXE}" 0
  ; A reinstall without the login choice takes an earlier login entry away.
  Delete "$SMSTARTUP\${KW_SHORTCUT}"

  WriteRegStr HKCU "${KW_SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${KW_UNINSTALL_KEY}" "DisplayName" "${KW_NAME}"
  WriteRegStr HKCU "${KW_UNINSTALL_KEY}" "DisplayVersion" "${KW_VERSION}"
  WriteRegStr HKCU "${KW_UNINSTALL_KEY}" "Publisher" "Kestrelwatch developers"
  WriteRegStr HKCU "${KW_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${KW_EXE}"
  WriteRegStr HKCU "${KW_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${KW_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${KW_UNINSTALLER}"'
  WriteRegStr HKCU "${KW_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${KW_UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${KW_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${KW_UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${KW_UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "ログイン時に起動する" SecLogin
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMSTARTUP\${KW_SHORTCUT}" "$INSTDIR\${KW_EXE}" "" "$INSTDIR\${KW_EXE}" 0
SectionEnd

Function .onInit
  ; A reinstall keeps an earlier choice to start at login.
  ${If} ${FileExists} "$SMSTARTUP\${KW_SHORTCUT}"
    !insertmacro SelectSection ${SecLogin}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/STARTATLOGIN" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecLogin}
  ${EndIf}
FunctionEnd

; From the finish page: in the install folder, as the shortcuts start it.
Function StartProgram
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${KW_EXE}"'
FunctionEnd

Section "Uninstall"
  Call un.WaitForProgramEnd
  Delete "$SMPROGRAMS\${KW_SHORTCUT}"
  Delete "$SMSTARTUP\${KW_SHORTCUT}"
  !include "${KW_UNFILES}"
  Delete "$INSTDIR\${KW_UNINSTALLER}"
  ; Only when empty: whatever the user put there stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${KW_UNINSTALL_KEY}"
  DeleteRegKey HKCU "${KW_SETTINGS_KEY}"
SectionEnd
