# Runs mkapplets with the banner of this moment:
#   cmake -DMKAPPLETS=... -DCONFIG=... -DVERSION=... -DOUTPUT=... -P mkbanner.cmake
# string(TIMESTAMP) follows SOURCE_DATE_EPOCH when that is set.
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)
execute_process(COMMAND ${MKAPPLETS} ${CONFIG} "Kaltrop v${VERSION} (${date})" ${OUTPUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mkapplets failed")
endif()
