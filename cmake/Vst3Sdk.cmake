# The VST3 SDK that JUCE bundles, found in one place: the plug-in's factory layer includes its
# headers, and the tests that check the built module through the SDK's own interfaces also
# need the one source that defines the interface ids.
get_target_property(VT_JUCE_MODULES_DIR juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
set(VT_VST3_SDK "${VT_JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK")

add_library(vt_vst3_sdk_headers INTERFACE)
target_include_directories(vt_vst3_sdk_headers SYSTEM INTERFACE "${VT_VST3_SDK}")

add_library(vt_vst3_sdk_interfaces STATIC "${VT_VST3_SDK}/pluginterfaces/base/funknown.cpp")
target_link_libraries(vt_vst3_sdk_interfaces PUBLIC vt_vst3_sdk_headers $<$<PLATFORM_ID:Windows>:ole32>)
