; The Windows installer: the programs of the portable folder into Program Files,
; Start-menu shortcuts, the entry in "Apps & features" and an uninstaller.
;
; Built by make-installer.sh, which passes:
;   VERSION      the version shown in "Apps & features" (1.18)
;   FILEVERSION  the same as four numbers, for the file's version resource (1.18.0.0)
;   FILES        a folder with install.nsh and uninstall.nsh (the staged folder's
;                files, one line each) and calder.ico
;   OUTFILE      the installer to write
;   SIGN         optional: a program that signs the file given as its argument in
;                place (sign.sh); the uninstaller is signed with it before it is packed
;
; Silent: setup.exe /S [/D=FOLDER]. The settings of an installed copy live in
; %APPDATA%\Calder (the program cannot write its folder under Program Files);
; installing over an older version and uninstalling keep them.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | FILEVERSION | FILES | OUTFILE
  !error "make-installer.sh passes VERSION, FILEVERSION, FILES and OUTFILE"
!endif

!define PRODUCT "Calder"
!define PUBLISHER "Calder"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Calder"
!define STARTMENU "$SMPROGRAMS\Calder"

!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "${PRODUCT} ${VERSION}"
; The line above the buttons names the product, not the installer's builder.
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
; An earlier installation's folder is offered again; /D= overrides both.
InstallDir "$PROGRAMFILES64\Calder"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${FILEVERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${FILES}/calder.ico"
!define MUI_UNICON "${FILES}/calder.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

; No "Run Calder" on the last page: started by an installer that runs as
; administrator, the program could write its folder and would keep its settings
; there instead of in %APPDATA%\Calder.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "Your settings (lunivo.ini, params.ini, build.ini in %APPDATA%\Calder) are kept unless you tick the box below."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Removes the installed version (wherever it was installed) with its own
; uninstaller, run silently and in place, so that files an older version had
; and this one has not do not stay behind. Silent, it keeps the settings.
Function RemovePrevious
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
    Return
  ${EndIf}
  ${IfNot} ${FileExists} "$0\uninstall.exe"
    Return
  ${EndIf}
  DetailPrint "Removing the installed version in $0"
  ExecWait '"$0\uninstall.exe" /S _?=$0' $1
  ${If} $1 != 0
    DetailPrint "The installed version's uninstaller ended with $1"
  ${EndIf}
  ; Run in place, it cannot remove itself.
  Delete "$0\uninstall.exe"
  RMDir "$0"
FunctionEnd

Section "Calder" SecProgram
  SectionIn RO
  Call RemovePrevious

  !include "${FILES}/install.nsh"
  SetOutPath "$INSTDIR"
  File "/oname=calder.ico" "${FILES}/calder.ico"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; For every user of the machine; a shortcut's working folder is the current
  ; output path, the program folder, so the console opens there.
  SetShellVarContext all
  CreateDirectory "${STARTMENU}"
  SetOutPath "$INSTDIR"
  CreateShortCut "${STARTMENU}\Calder.lnk" "$INSTDIR\calder.exe" "" "$INSTDIR\calder.ico" 0 \
    SW_SHOWNORMAL "" "Service tool for the USB audio interface module"
  CreateShortCut "${STARTMENU}\Calder command line.lnk" "$SYSDIR\cmd.exe" '/K calder-cli.exe --help' \
    "$INSTDIR\calder.ico" 0 SW_SHOWNORMAL "" "A console in Calder's folder, for calder-cli"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\calder.ico"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Unticked, also when silent: the settings stay for a later installation.
Section /o "un.Remove my settings" SecUnSettings
  SetShellVarContext current
  DetailPrint "Removing the settings in $APPDATA\Calder"
  RMDir /r "$APPDATA\Calder"
  ; A copy that could write its own folder kept them beside the programs.
  Delete "$INSTDIR\lunivo.ini"
  Delete "$INSTDIR\params.ini"
  Delete "$INSTDIR\build.ini"
SectionEnd

Section "-un.Calder"
  !include "${FILES}/uninstall.nsh"
  Delete "$INSTDIR\calder.ico"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files of the user's own stay with their folder.
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "${STARTMENU}\Calder.lnk"
  Delete "${STARTMENU}\Calder command line.lnk"
  RMDir "${STARTMENU}"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
