# Run before the Windows module is linked. JUCE's VST3 wrapper marks its own entry points for
# export in its object file; ours renames the wrapper's GetPluginFactory, which must then not
# leave the module. The .def file lists exactly what the module exports, by ordinal, so the
# wrapper object's export directives are dropped.
foreach(object IN LISTS OBJECTS)
    if(object MATCHES "juce_audio_plugin_client_VST3\\.cpp\\.obj$")
        execute_process(COMMAND "${OBJCOPY}" --remove-section .drectve "${object}" RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "could not strip the export directives of ${object}")
        endif()
    endif()
endforeach()
