; The Windows installer: a per-user install (no administrator) into
; %LOCALAPPDATA%\Programs\Kestrelwatch, a Start-menu entry, an optional entry
; that starts the program at login, an entry in the list of installed programs
; and an uninstaller that removes what was installed and nothing else.
;
; Made by scripts/windows-installer, which passes:
;   KW_VERSION    the program's version (1.2.3)
;   KW_OUTFILE    the installer to write
;   KW_FILES      an include file of SetOutPath/File lines: the portable folder
;   KW_UNFILES    an include file of Delete/RMDir lines for the same files,
;                 deepest first
;   KW_LISTED     an include file of StrCmp lines, one per file and folder of
;                 the portable folder (its name relative to the folder), each
;                 jumping to the label kw_listed
;   KW_NOTICE     the licence notice shown before installing
;   KW_ICON       the installer's and uninstaller's icon (.ico)
;
; Silent runs: `setup.exe /S` installs with the default choices (no start at
; login, or the earlier choice on a reinstall); `/STARTATLOGIN` adds the login
; entry; `/D=FOLDER` (last) installs
; elsewhere. `uninstall.exe /S` removes it without a question.
;
; The installer touches only its own. The folder it installs into must be
; missing or empty, or hold our own earlier install: the one that the
; InstallDir value under our HKCU key names (when that folder holds
; kestrelwatch.exe), or, with that value gone or naming another folder, a
; folder that holds kestrelwatch.exe and nothing but the files and folders of
; this installer's list and the uninstaller. Any other folder is refused with a
; message (a silent run ends with exit status 2) and left as it was. Only the
; uninstaller of the earlier install that the key names ever runs: in place
; when the same folder is chosen again; in its own folder first when another
; folder is chosen, so that the install moves and no second copy is left that
; the list of installed programs no longer knows. An unregistered install of
; ours is overwritten file by file: every file in it is on the list.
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
!define KW_GUIDE "guide-ja.html"
!define KW_GUIDE_SHORTCUT "Kestrelwatch 利用ガイド.lnk"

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
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryPageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Japanese"

; Files of a running program cannot be replaced or removed: the user is asked
; to quit it first (silent runs give up with an error). The folder to look in
; is taken from the stack.
!macro KW_WAIT_FOR_PROGRAM_END UN
Function ${UN}WaitForProgramEnd
  Exch $2
  Push $0
  Push $1
  ${UN}CheckAgain:
  StrCpy $1 ""
  ${If} ${FileExists} "$2\kestrelwatch.exe"
    ClearErrors
    FileOpen $0 "$2\kestrelwatch.exe" a
    ${If} ${Errors}
      StrCpy $1 "kestrelwatch.exe"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$2\kestrelwatch-filecam.exe"
    ClearErrors
    FileOpen $0 "$2\kestrelwatch-filecam.exe" a
    ${If} ${Errors}
      StrCpy $1 "kestrelwatch-filecam.exe"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
  ${If} $1 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${KW_NAME} ($1) が動作中です。$\r$\n通知領域のアイコンのメニューから「終了」を選んでから「再試行」を押してください。" \
      /SD IDCANCEL IDRETRY ${UN}CheckAgain
    SetErrorLevel 2
    Quit
  ${EndIf}
  Pop $1
  Pop $0
  Pop $2
FunctionEnd
!macroend
!insertmacro KW_WAIT_FOR_PROGRAM_END ""
!insertmacro KW_WAIT_FOR_PROGRAM_END "un."

; Our earlier install as the HKCU key names it: its folder when that holds
; kestrelwatch.exe, else "" (set by .onInit).
Var EarlierInstall
; What the chosen folder ($INSTDIR) holds, set by JudgeInstallFolder:
;   registered  our earlier install that the key names
;   empty       nothing (or the folder is not there yet)
;   listed      kestrelwatch.exe and nothing but names of our list
;   foreign     anything else: another program's folder, or the user's
Var FolderKind
; The first name in the chosen folder that is not on our list.
Var ForeignEntry

; $R0: a name relative to the install folder. $R1: 1 when it is a file or
; folder of this installer's list or the uninstaller, else 0. (NSIS compares
; strings without regard to case, as Windows compares file names.)
Function IsListedName
  StrCpy $R1 1
  StrCmp $R0 "${KW_UNINSTALLER}" kw_listed
  !include "${KW_LISTED}"
  StrCpy $R1 0
  kw_listed:
FunctionEnd

; Called by Locate for each file and folder under $INSTDIR ($R9: its path);
; Locate's own registers ($0-$9, $R6-$R9) are left alone.
Function CheckInstallFolderEntry
  StrLen $R2 "$INSTDIR\"
  StrCpy $R0 $R9 "" $R2
  Call IsListedName
  ${If} $R1 == 0
    StrCpy $ForeignEntry $R0
    Push "StopLocate"
  ${Else}
    Push ""
  ${EndIf}
FunctionEnd

Function JudgeInstallFolder
  Push $0
  Push $1
  GetFullPathName $0 "$INSTDIR"
  ${If} $0 == ""
    StrCpy $0 "$INSTDIR"
  ${EndIf}
  StrCpy $1 ""
  ${If} $EarlierInstall != ""
    GetFullPathName $1 "$EarlierInstall"
  ${EndIf}
  ${DirState} "$INSTDIR" $FolderKind
  ${If} $1 != ""
  ${AndIf} $0 == $1
    StrCpy $FolderKind "registered"
  ${ElseIf} $FolderKind != 1
    StrCpy $FolderKind "empty"
  ${Else}
    StrCpy $ForeignEntry ""
    ${Locate} "$INSTDIR" "/L=FD /G=1" "CheckInstallFolderEntry"
    ${If} $ForeignEntry == ""
    ${AndIf} ${FileExists} "$INSTDIR\${KW_EXE}"
      StrCpy $FolderKind "listed"
    ${Else}
      StrCpy $FolderKind "foreign"
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macro KW_REFUSAL_BOX
  MessageBox MB_OK|MB_ICONSTOP \
    "インストール先のフォルダ「$INSTDIR」には、すでに別のファイルがあります。$\r$\n他のプログラムのファイルを上書きしたり削除したりしないよう、このフォルダにはインストールしません。$\r$\n空のフォルダか、新しいフォルダを選んでください。" \
    /SD IDOK
!macroend

; The directory page's Next: a folder that is not ours is refused there, and
; the page stays.
Function DirectoryPageLeave
  Call JudgeInstallFolder
  ${If} $FolderKind == "foreign"
    !insertmacro KW_REFUSAL_BOX
    Abort
  ${EndIf}
FunctionEnd

; Runs the uninstaller of our earlier install in its own folder, in place (_?=
; keeps it from copying itself away), so that nothing of the older version
; stays behind; the user's files are not among what it removes. A failure ends
; the setup before anything is installed.
Function RunEarlierUninstaller
  Push $0
  Push $1
  StrCpy $0 $EarlierInstall
  ${If} ${FileExists} "$0\${KW_UNINSTALLER}"
    Push $0
    Call WaitForProgramEnd
    ClearErrors
    ExecWait '"$0\${KW_UNINSTALLER}" /S _?=$0' $1
    ${If} ${Errors}
    ${OrIf} $1 != 0
      MessageBox MB_OK|MB_ICONSTOP "以前の ${KW_NAME} ($0) をアンインストールできませんでした。" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Delete "$0\${KW_UNINSTALLER}"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

Section "${KW_NAME} (必須)" SecProgram
  SectionIn RO
  ; Silent runs skip the directory page: the folder is judged here as well.
  Call JudgeInstallFolder
  ${If} $FolderKind == "foreign"
    !insertmacro KW_REFUSAL_BOX
    SetErrorLevel 2
    Quit
  ${EndIf}
  Push $INSTDIR
  Call WaitForProgramEnd
  ${If} $EarlierInstall != ""
    Call RunEarlierUninstaller
    ; Moved to another folder: the earlier one goes too once nothing is left.
    ${If} $FolderKind != "registered"
      RMDir "$EarlierInstall"
    ${EndIf}
  ${EndIf}
  !include "${KW_FILES}"
  ; The shortcuts start the program in its own folder, from where it moves to
  ; the user's data folder by itself.
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${KW_UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${KW_SHORTCUT}" "$INSTDIR\${KW_EXE}" "" "$INSTDIR\${KW_EXE}" 0
  ; The user's guide, opened by the user's browser.
  CreateShortcut "$SMPROGRAMS\${KW_GUIDE_SHORTCUT}" "$INSTDIR\${KW_GUIDE}"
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
  ReadRegStr $EarlierInstall HKCU "${KW_SETTINGS_KEY}" "InstallDir"
  ${If} $EarlierInstall != ""
  ${AndIfNot} ${FileExists} "$EarlierInstall\${KW_EXE}"
    StrCpy $EarlierInstall ""
  ${EndIf}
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
  Push $INSTDIR
  Call un.WaitForProgramEnd
  Delete "$SMPROGRAMS\${KW_SHORTCUT}"
  Delete "$SMPROGRAMS\${KW_GUIDE_SHORTCUT}"
  Delete "$SMSTARTUP\${KW_SHORTCUT}"
  !include "${KW_UNFILES}"
  Delete "$INSTDIR\${KW_UNINSTALLER}"
  ; Only when empty: whatever the user put there stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${KW_UNINSTALL_KEY}"
  DeleteRegKey HKCU "${KW_SETTINGS_KEY}"
SectionEnd
