; The Windows installer of varnel.exe: the program under Program Files, a
; Start-menu shortcut, an entry among the installed apps with its uninstaller,
; and an inbound firewall rule for the coins' ports on private networks.
;
; scripts/package.sh builds it:
;   makensis -DVERSION=1.0.0 -DEXE=/path/to/varnel.exe -DOUTFILE=/path/to/setup.exe varnel.nsi
; with VERSION taken from project(VERSION) in CMakeLists.txt.

!ifndef VERSION | EXE | OUTFILE
  !error "makensis needs -DVERSION=, -DEXE= and -DOUTFILE="
!endif

Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define APP "Varnel"
!define PUBLISHER "The varnel developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define FIREWALL_RULE "${APP}"
; Paths are relative to this script's folder.
!define ICON "../data/icons/varnel.ico"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; For every user of the computer: the Start menu of all users, and the
; 64-bit view of the registry.
!macro ForAllUsers
  SetShellVarContext all
  SetRegView 64
!macroend

Function .onInit
  !insertmacro ForAllUsers
FunctionEnd

Function un.onInit
  !insertmacro ForAllUsers
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=varnel.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\varnel.exe"

  ; Windows Defender Firewall blocks inbound connections by default, so the
  ; devices on the local network could not reach the program. The rule lets
  ; them in on the coins' ports, on private networks only; a rule of an
  ; earlier install goes first, so that there is only ever one.
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\varnel.exe" protocol=TCP localport=9000-9003 profile=private enable=yes'
  Pop $0
  DetailPrint "firewall rule: netsh returned $0"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\varnel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as the installed-apps list reads it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0

  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$INSTDIR\varnel.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only once empty: whatever else a user put there stays.
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
