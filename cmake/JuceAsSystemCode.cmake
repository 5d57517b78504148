# JUCE is someone else's code: its headers are system headers wherever we include them, and its
# module sources, compiled inside a few targets of ours, are compiled without warnings. The
# warnings a build shows are then ours alone, and every one of them is a defect.

get_property(vt_juce_module_targets GLOBAL PROPERTY _juce_module_names)
foreach(module IN LISTS vt_juce_module_targets ITEMS juce_vst3_headers juce_lilv_headers)
    if(TARGET ${module})
        get_target_property(dirs ${module} INTERFACE_INCLUDE_DIRECTORIES)
        if(dirs)
            set_property(TARGET ${module} APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${dirs})
        endif()
    endif()
endforeach()

# The sources JUCE's module targets hand to whoever links them: one unity file per module, and
# the plug-in wrappers, all one level below the modules folder.
file(GLOB vt_juce_module_sources "${VT_JUCE_MODULES_DIR}/*/*.cpp" "${VT_JUCE_MODULES_DIR}/*/*.c")

# For a target of ours that compiles JUCE's module sources (a source property is seen only in
# the directory of the target that compiles the file, hence one call per target).
function(vt_compile_juce_quietly target)
    set_source_files_properties(${vt_juce_module_sources} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
