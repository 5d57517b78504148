# Every JUCE option of the project lives here. The same definitions reach every target that
# includes a JUCE header, so objects compiled against juce_core alone (the voice bus, the
# tools) agree on class layouts with the objects of the plug-in.

add_library(vt_juce_flags INTERFACE)
target_compile_definitions(vt_juce_flags INTERFACE
    JUCE_WEB_BROWSER=0               # would need webkit/gtk headers; the plug-in shows no web page
    JUCE_USE_CURL=0                  # the plug-in never goes online
    JUCE_VST3_CAN_REPLACE_VST2=0     # Debian's JUCE ships no VST2 SDK headers
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# The definitions a JUCE module target would give its users, without its sources: for our own
# libraries that use juce_core headers but leave the choice of where juce_core's code comes
# from to the program that links them.
add_library(vt_juce_core_headers INTERFACE)
target_include_directories(vt_juce_core_headers SYSTEM INTERFACE
    $<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(vt_juce_core_headers INTERFACE
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_MODULE_AVAILABLE_juce_core=1
    $<IF:$<CONFIG:DEBUG>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>)
target_link_libraries(vt_juce_core_headers INTERFACE vt_juce_flags)

# juce_core compiled once, for programs that need no GUI (the headless tests and the voicebus
# tool), and on Linux for JUCE's other modules too (cmake/JuceLibrary.cmake). The MinGW plug-in
# compiles its own copy together with its other modules.
add_library(vt_juce_core STATIC)
target_link_libraries(vt_juce_core
    PRIVATE juce::juce_core
    PUBLIC vt_juce_core_headers)
