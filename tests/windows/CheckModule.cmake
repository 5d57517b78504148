# Reads the built Windows module back with binutils and checks what Windows and hosts see of
# it without loading it: the export directory, the imports, the version resource and the
# manifest. Run by ctest on the build machine (not under Wine).

function(expect text pattern what)
    if(NOT text MATCHES "${pattern}")
        message(SEND_ERROR "missing ${what} (pattern: ${pattern})")
    endif()
endfunction()

execute_process(COMMAND "${OBJDUMP}" -p "${MODULE}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump could not read ${MODULE}")
endif()

expect("${headers}" "file format pei-x86-64" "a 64-bit PE image")
expect("${headers}" "Magic[ \t]+020b[ \t]+\\(PE32\\+\\)" "PE32+")
expect("${headers}" "\n\tDLL\n" "the DLL characteristic")
expect("${headers}" "Name[ \t]+[0-9a-f]+ Vellumtone Audio Send\\.vst3\n" "the export directory's name")
expect("${headers}" "Ordinal Base[ \t]+1\n" "ordinal base 1")
expect("${headers}" "Export Address Table[ \t]+00000003" "exactly three exports")
expect("${headers}" "\\[   0\\] ExitDll\n[ \t]*\\[   1\\] GetPluginFactory\n[ \t]*\\[   2\\] InitDll\n" "ExitDll, GetPluginFactory, InitDll in ordinal order")

# Only system DLLs: no MinGW runtime (libstdc++, libgcc, winpthread) may be needed beside it.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
foreach(import IN LISTS imports)
    if(import MATCHES "lib(stdc\\+\\+|gcc|winpthread)")
        message(SEND_ERROR "imports a MinGW runtime DLL: ${import}")
    endif()
endforeach()

execute_process(COMMAND "${WINDRES}" -i "${MODULE}" -O rc OUTPUT_VARIABLE resources RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "windres could not read the resources of ${MODULE}")
endif()

expect("${resources}" "LANGUAGE 9, 1\n\n1 VERSIONINFO" "version resource 1 in US English")
expect("${resources}" "FILEVERSION 0, 9, 95, 0" "file version 0.9.95.0")
expect("${resources}" "PRODUCTVERSION 0, 9, 95, 0" "product version 0.9.95.0")
expect("${resources}" "BLOCK \"040904E4\"" "the string table for US English, code page 1252")
expect("${resources}" "VALUE \"CompanyName\", \"Quietmere\"" "CompanyName")
expect("${resources}" "VALUE \"FileDescription\", \"Vellumtone Audio Send\"" "FileDescription")
expect("${resources}" "VALUE \"FileVersion\", \"0\\.9\\.95\"" "FileVersion")
expect("${resources}" "VALUE \"ProductName\", \"Vellumtone Audio Send\"" "ProductName")
expect("${resources}" "VALUE \"ProductVersion\", \"0\\.9\\.95\"" "ProductVersion")
expect("${resources}" "VALUE \"Translation\", 0x409, 1252" "the translation entry")
expect("${resources}" "2 24 /\\* RT_MANIFEST \\*/" "the manifest as resource 2 of type 24")
expect("${resources}" "requestedExecutionLevel level=\"\"asInvoker\"\" uiAccess=\"\"false\"\"" "asInvoker without UI access")
expect("${resources}" "Microsoft\\.Windows\\.Common-Controls\"\" version=\"\"6\\.0\\.0\\.0\"\"" "common controls 6.0.0.0")
