# JUCE's modules compiled once per build configuration, into one static library that the
# plug-in and the programs that host it (voicesend, the host-level tests) all link. Audio file
# formats, which only the hosts read, stay with them: the plug-in links no codec.
#
# It is configured for both: VST3 hosting and modal loops are switched on. Neither changes a
# class the plug-in uses; both only add entry points, which a plug-in never calls. The module
# is linked with --gc-sections and the library is compiled with a section per function, so the
# hosting code the plug-in does not reach is left out of it. The plug-in's wrapper
# (juce_audio_plugin_client) is not in here: it carries the plug-in's identity and is compiled
# in the plug-in's own targets.

set(vt_juce_modules juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
                    juce_gui_extra juce_audio_basics juce_audio_processors)

# The module sources the library compiles, which a target linking it must not compile again.
set(vt_juce_library_sources)
foreach(module IN LISTS vt_juce_modules)
    file(GLOB sources "${VT_JUCE_MODULES_DIR}/${module}/*.cpp")
    list(APPEND vt_juce_library_sources ${sources})
endforeach()

# juce_core is compiled once, in vt_juce_core, which vt_juce links: the module preprocesses to
# the same code under both targets' options (VST3 hosting, modal loops and the other modules'
# availability change nothing in it here), and it is compiled with the same code-generation
# options. A source property holds for a whole directory, and both targets are made in this one,
# so juce_core's own source is kept from both, and vt_juce_core compiles it through a file that
# includes it, as the code Projucer generates does.
set(vt_juce_core_unit "${CMAKE_BINARY_DIR}/juce_core_unit/juce_core.cpp")
file(CONFIGURE OUTPUT "${vt_juce_core_unit}" CONTENT "#include <juce_core/juce_core.cpp>\n")
set_source_files_properties("${VT_JUCE_MODULES_DIR}/juce_core/juce_core.cpp" PROPERTIES HEADER_FILE_ONLY ON)
set_source_files_properties("${vt_juce_core_unit}" PROPERTIES COMPILE_OPTIONS "-w")
target_sources(vt_juce_core PRIVATE "${vt_juce_core_unit}")
target_link_libraries(vt_juce_core PRIVATE juce::juce_recommended_config_flags)
target_compile_options(vt_juce_core PRIVATE -ffunction-sections -fdata-sections)

add_library(vt_juce STATIC)
vt_compile_juce_quietly(vt_juce)
target_link_libraries(vt_juce
    PRIVATE
        juce::juce_audio_processors
        juce::juce_recommended_config_flags
    PUBLIC
        vt_juce_flags
        vt_juce_core)
target_compile_definitions(vt_juce PUBLIC
    JUCE_PLUGINHOST_VST3=1
    JUCE_MODAL_LOOPS_PERMITTED=1)
target_compile_options(vt_juce PRIVATE -ffunction-sections -fdata-sections)

# Debian's JUCE loads images with the system's libpng and libjpeg, which its module does not link.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VT_JUCE_IMAGE_CODECS REQUIRED IMPORTED_TARGET libpng libjpeg)
target_link_libraries(vt_juce PUBLIC PkgConfig::VT_JUCE_IMAGE_CODECS)

# For a target of ours that includes JUCE's modules (for their headers and settings) but takes
# their code from vt_juce. A source property is seen only in the directory of the target that
# compiles the file, hence one call per target.
function(vt_link_juce_library target)
    set_source_files_properties(${vt_juce_library_sources} TARGET_DIRECTORY ${target}
                                PROPERTIES HEADER_FILE_ONLY ON)
    target_link_libraries(${target} PUBLIC vt_juce)
endfunction()
