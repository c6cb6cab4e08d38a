# The Node that builds the web interface and that tests and benchmarks run
# (testenv::nodeProgram()): the one scripts/setup pins in tools/node, else
# the first on PATH. NORVEL_NODE_BIN is its folder, for commands that find
# node, npm and the packages' own programs by PATH.
set(NORVEL_PINNED_NODE_BIN ${CMAKE_SOURCE_DIR}/tools/node/bin)
if(EXISTS ${NORVEL_PINNED_NODE_BIN}/node)
  set(NORVEL_NODE ${NORVEL_PINNED_NODE_BIN}/node)
else()
  find_program(NORVEL_NODE_ON_PATH node)
  set(NORVEL_NODE ${NORVEL_NODE_ON_PATH})
endif()
if(NORVEL_NODE)
  get_filename_component(NORVEL_NODE_BIN ${NORVEL_NODE} DIRECTORY)
  message(STATUS "Node: ${NORVEL_NODE}")
else()
  set(NORVEL_NODE node)
  set(NORVEL_NODE_BIN)
  message(STATUS "Node: none (run scripts/setup)")
endif()
