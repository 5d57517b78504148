# Debian's JUCE, set up for the MinGW cross build. Its package config can't be used as it is:
# it points at the system's module folder, whose image loaders need libpng and libjpeg, which
# bookworm doesn't build for MinGW. So the modules are copied into the build folder, the two
# loaders are replaced by stubs (cmake/mingw), and the modules are added from the copy with
# Debian's own JUCE CMake functions and its Linux juceaide (the right tool when cross-building).

set(VT_JUCE_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5)
set(VT_JUCE_COPY "${CMAKE_BINARY_DIR}/juce-modules")

if(NOT EXISTS "${VT_JUCE_COPY}/juce_core/juce_core.h")
    file(COPY /usr/share/juce/modules/ DESTINATION "${VT_JUCE_COPY}")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/mingw/ImageLoaderStubs.cpp"
               "${VT_JUCE_COPY}/juce_graphics/image_formats/juce_PNGLoader.cpp" COPYONLY)
file(WRITE "${VT_JUCE_COPY}/juce_graphics/image_formats/juce_JPEGLoader.cpp"
     "// The JPEG stub is in juce_PNGLoader.cpp (cmake/mingw/ImageLoaderStubs.cpp).\n")

if(NOT TARGET juce::juceaide)
    add_executable(juce::juceaide IMPORTED)
    set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION /usr/lib/x86_64-linux-gnu/juce/juceaide)
endif()

set(JUCE_MODULES_DIR "${VT_JUCE_COPY}" CACHE INTERNAL "The path to JUCE modules")
include("${VT_JUCE_CMAKE_DIR}/JUCEModuleSupport.cmake")
include("${VT_JUCE_CMAKE_DIR}/JUCEUtils.cmake")

# Only what the plug-in and its Windows tests use (juce_audio_utils would pull in FLAC headers
# that are not there for MinGW).
foreach(module IN ITEMS juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
                        juce_audio_basics juce_audio_processors juce_audio_plugin_client)
    juce_add_module("${VT_JUCE_COPY}/${module}" ALIAS_NAMESPACE juce)
endforeach()
