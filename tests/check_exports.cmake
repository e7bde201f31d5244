# The shared library exports exactly the eighteen functions of the public header.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected
  tovix_all_channels_off tovix_close_device tovix_get_chain_structure tovix_get_channel_for_line_a
  tovix_get_channel_for_line_b tovix_get_identity_information tovix_get_profile tovix_libversion
  tovix_logging_callback_stderr_narrow tovix_logging_callback_stderr_wide tovix_open_device
  tovix_read_settings tovix_reset tovix_save_settings tovix_set_channel_for_line_a
  tovix_set_channel_for_line_b tovix_set_logging_callback tovix_set_profile)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ.\nexpected: ${expected}\nfound:    ${found}")
endif()
message(STATUS "exactly the 18 exports")

# Never unloaded while its threads may run.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "NODELETE")
  message(FATAL_ERROR "${LIBRARY} is not linked with -z nodelete")
endif()
