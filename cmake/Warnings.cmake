# One set of warnings for every target of ours: the plug-in, the voice bus and settings
# libraries, the editor, the tools, the tests and the benchmarks all link vt_warnings, so code
# is held to the same rules wherever it lives. It is JUCE's recommended set, which JUCE's own
# module sources (compiled inside some of our targets) are written to pass.
add_library(vt_warnings INTERFACE)
target_link_libraries(vt_warnings INTERFACE juce::juce_recommended_warning_flags)
