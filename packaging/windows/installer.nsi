; KRVN-HD-Decoder-Setup.exe: the decoder filter and its device library in both bitnesses, the
; source filter when the build has it, and Quentor, registered and listed in the platform's
; installed programs; its uninstaller takes all of that away again.
;
;   makensis -DBUILD64=DIR -DBUILD32=DIR -DOUTFILE=FILE packaging/windows/installer.nsi
;
; BUILD64 and BUILD32 are the 64- and 32-bit Windows builds (build/windows, build/windows32);
; the version comes from BUILD64's version.nsh (the project's version). SOURCE64 and SOURCE32
; name the builds' krvSource.dll when they have one. scripts/build installer runs this. RETIRED_FILE (tests only) adds a file under the name krvRetired.dll, so
; that a test can make an older version with a file the current one no longer has.
;
; Folders: on 64-bit Windows the 64-bit libraries, Quentor and the uninstaller go to
; "Program Files\Korvane\KRVN HD Decoder" and the 32-bit libraries to the same folder under
; "Program Files (x86)"; on 32-bit Windows the 32-bit libraries and the uninstaller go to
; "Program Files\Korvane\KRVN HD Decoder" (Quentor is a 64-bit program).
;
; The filter's settings (HKLM\Software\Korvane\Lumora\82114, in each registry view) are not made
; by the installer: an administrator sets them. They stay when the product is removed, so that a
; reinstall or an upgrade decodes as it was configured to.

Unicode true
!include "LogicLib.nsh"
!include "x64.nsh"
!ifndef VERSION
  !include "${BUILD64}\version.nsh"
!endif

!define PRODUCT "KRVN HD Decoder"
!define PUBLISHER "Korvane"
!define FOLDER "Korvane\KRVN HD Decoder"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KRVN HD Decoder"
!define STARTMENU "$SMPROGRAMS\Korvane"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Dir32   ; the folder of the 32-bit libraries
Var Status

; Runs the regsvr32 of the library's bitness on it (UNREGISTER: /u); a failure stops the
; installer with the library named.
!macro RegisterServer BITS DLL UNREGISTER
  ${If} ${BITS} == 64
    ${DisableX64FSRedirection}
    ExecWait '"$WINDIR\System32\regsvr32.exe" /s ${UNREGISTER} "${DLL}"' $Status
    ${EnableX64FSRedirection}
  ${Else}
    ; A 32-bit program's system folder is the 32-bit one (SysWOW64 on 64-bit Windows).
    ExecWait '"$SYSDIR\regsvr32.exe" /s ${UNREGISTER} "${DLL}"' $Status
  ${EndIf}
!macroend

!macro Register BITS DLL
  !insertmacro RegisterServer ${BITS} "${DLL}" ""
  ${If} $Status != 0
    DetailPrint "regsvr32 (${BITS}-bit) failed on ${DLL}: $Status"
    MessageBox MB_ICONSTOP "${DLL} could not be registered (regsvr32 answered $Status)." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
!macroend

!macro Folders
  ${If} ${RunningX64}
    SetRegView 64
    StrCpy $INSTDIR "$PROGRAMFILES64\${FOLDER}"
    StrCpy $Dir32 "$PROGRAMFILES32\${FOLDER}"
  ${Else}
    StrCpy $INSTDIR "$PROGRAMFILES32\${FOLDER}"
    StrCpy $Dir32 "$INSTDIR"
  ${EndIf}
!macroend

Function .onInit
  !insertmacro Folders
FunctionEnd

Function un.onInit
  !insertmacro Folders
FunctionEnd

; An older (or the same) version goes first, through its own uninstaller, so that nothing of
; it stays that this one does not have.
Function RemovePrevious
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\uninstall.exe"
    Return
  ${EndIf}
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  DetailPrint "Removing version $1 first"
  ; _?= runs it in place and waits for it; it then leaves itself for us to delete.
  ExecWait '"$0\uninstall.exe" /S _?=$0' $Status
  ${If} $Status != 0
    MessageBox MB_ICONSTOP "Version $1 could not be removed (its uninstaller answered $Status)." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete "$0\uninstall.exe"
  RMDir "$0"
FunctionEnd

Section "Install"
  Call RemovePrevious

  SetOutPath "$Dir32"
  File "${BUILD32}\filter\krvDFilter.dll"
  File "${BUILD32}\emulator\krvDIL.dll"
!ifdef SOURCE32
  File "${SOURCE32}"
!endif
!ifdef RETIRED_FILE
  File "/oname=krvRetired.dll" "${RETIRED_FILE}"
!endif
  !insertmacro Register 32 "$Dir32\krvDFilter.dll"
!ifdef SOURCE32
  !insertmacro Register 32 "$Dir32\krvSource.dll"
!endif

  ${If} ${RunningX64}
    SetOutPath "$INSTDIR"
    File "${BUILD64}\filter\krvDFilter.dll"
    File "${BUILD64}\emulator\krvDIL.dll"
!ifdef SOURCE64
    File "${SOURCE64}"
!endif
    File "${BUILD64}\tools\krvdec.exe"
    File "${BUILD64}\utility\Quentor.exe"
    SetOutPath "$INSTDIR\message"
    File "${BUILD64}\utility\message\*.xml"
    SetOutPath "$INSTDIR"
    !insertmacro Register 64 "$INSTDIR\krvDFilter.dll"
!ifdef SOURCE64
    !insertmacro Register 64 "$INSTDIR\krvSource.dll"
!endif
    ; For every user, as the libraries are.
    SetShellVarContext all
    CreateDirectory "${STARTMENU}"
    CreateShortcut "${STARTMENU}\Quentor.lnk" "$INSTDIR\Quentor.exe" "" "$INSTDIR\Quentor.exe" 0
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ${If} ${RunningX64}
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quentor.exe"
  ${EndIf}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMajor" ${VERSION_MAJOR}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMinor" ${VERSION_MINOR}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Unregisters what is there (a library another version did not have is not), then deletes it.
!macro RemoveServer BITS DLL
  ${If} ${FileExists} "${DLL}"
    !insertmacro RegisterServer ${BITS} "${DLL}" "/u"
    ${If} $Status != 0
      DetailPrint "regsvr32 /u (${BITS}-bit) failed on ${DLL}: $Status"
    ${EndIf}
    Delete "${DLL}"
  ${EndIf}
!macroend

Section "Uninstall"
  ${If} ${RunningX64}
    !insertmacro RemoveServer 64 "$INSTDIR\krvDFilter.dll"
    !insertmacro RemoveServer 64 "$INSTDIR\krvSource.dll"
    Delete "$INSTDIR\krvDIL.dll"
    Delete "$INSTDIR\krvdec.exe"
    Delete "$INSTDIR\Quentor.exe"
    Delete "$INSTDIR\message\*.xml"
    RMDir "$INSTDIR\message"
    SetShellVarContext all
    Delete "${STARTMENU}\Quentor.lnk"
    RMDir "${STARTMENU}"
  ${EndIf}
  !insertmacro RemoveServer 32 "$Dir32\krvDFilter.dll"
  !insertmacro RemoveServer 32 "$Dir32\krvSource.dll"
  Delete "$Dir32\krvDIL.dll"
  Delete "$Dir32\krvRetired.dll"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  ; Folders go only when empty: nothing of anyone else's goes with them.
  RMDir "$INSTDIR"
  RMDir "$Dir32"
  RMDir "$PROGRAMFILES32\Korvane"
  ${If} ${RunningX64}
    RMDir "$PROGRAMFILES64\Korvane"
  ${EndIf}
SectionEnd
