# Read by ctest after every program's cases are discovered: the costs of the cases that take
# longest, so that a parallel run starts them first and none is left running alone at its end.
# After a run ctest keeps measured costs of its own (Testing/Temporary/CTestCostData.txt);
# these serve a build whose tests have not run yet. Seconds on an idle machine; programs that
# are one test each have their COST where they are declared.
set(vt_case_costs
    "^Patterns/LiveDrift\\."                                40
    "^RealBuses\\.(ProgramsRunByHand|LiveSegments)"         15
    "^VoicebusTool\\.StatusWatch"                           14
    "^BusSwitchStress\\.WriteBlock"                          7
    "^Cases/BridgeLong\\."                                   4)

get_cmake_property(vt_lists VARIABLES)
list(FILTER vt_lists INCLUDE REGEX "_TESTS$")   # each discovered program's list of cases
list(LENGTH vt_case_costs vt_entries)
math(EXPR vt_last "${vt_entries} - 2")

foreach(vt_list IN LISTS vt_lists)
    foreach(vt_case IN LISTS ${vt_list})
        foreach(vt_at RANGE 0 ${vt_last} 2)
            math(EXPR vt_cost_at "${vt_at} + 1")
            list(GET vt_case_costs ${vt_at} vt_pattern)
            list(GET vt_case_costs ${vt_cost_at} vt_cost)
            if(vt_case MATCHES "${vt_pattern}")
                set_tests_properties("${vt_case}" PROPERTIES COST ${vt_cost})
                break()
            endif()
        endforeach()
    endforeach()
endforeach()
