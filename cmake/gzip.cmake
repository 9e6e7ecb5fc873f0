# cmake -DGZIP=gzip -DINPUT=FILE -DOUTPUT=FILE.gz -P gzip.cmake
# Compresses INPUT the way Debian packages want it: best compression, and neither the file's
# name nor its time in the header (-n), so that the same input gives the same bytes.
execute_process(COMMAND ${GZIP} -9n -c
  INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.tmp COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
