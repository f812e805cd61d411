# Assembles the per-user app folder's content in STAGE, packs it into tessary.qab and lays out
# the installation folder in INSTALLATION. Run by the `package` target.
foreach(v SOURCE GENERATED STAGE INSTALLATION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "make-package: ${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE} ${INSTALLATION})
file(MAKE_DIRECTORY ${STAGE}/bin)
foreach(p IN LISTS PROGRAMS)
  file(COPY ${p} DESTINATION ${STAGE}/bin FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY ${SOURCE}/app/conf ${SOURCE}/app/log_template DESTINATION ${STAGE})
file(COPY ${GENERATED}/help ${GENERATED}/images ${GENERATED}/INFO DESTINATION ${STAGE})

# The archive holds the folder's content (bin/..., conf/..., INFO), sorted, so the same build
# packs the same entries.
file(GLOB_RECURSE _entries RELATIVE ${STAGE} ${STAGE}/*)
list(SORT _entries)
file(MAKE_DIRECTORY ${INSTALLATION}/package)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${INSTALLATION}/package/tessary.qab ${_entries}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "make-package: packing tessary.qab failed (${_rc})")
endif()

file(MAKE_DIRECTORY ${INSTALLATION}/bin)
if(LAUNCHER)
  file(COPY ${LAUNCHER} DESTINATION ${INSTALLATION}/bin FILE_PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
file(COPY ${GENERATED}/INFO ${GENERATED}/images DESTINATION ${INSTALLATION})
file(COPY ${SOURCE}/installation/log DESTINATION ${INSTALLATION})
