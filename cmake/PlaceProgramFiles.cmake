# Copies the program's companion files into the program folder.
if(EXISTS ${SRC}/quillet.ini AND NOT EXISTS ${DEST}/quillet.ini)
  file(COPY ${SRC}/quillet.ini DESTINATION ${DEST})
endif()
if(EXISTS ${SRC}/logo.bmp)
  file(COPY ${SRC}/logo.bmp DESTINATION ${DEST})
endif()
