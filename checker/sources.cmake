# Sources of the game-build checker, shared by both builds; the program's
# entry is kept apart so tests link the rest.
file(GLOB CHECKER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(REMOVE_ITEM CHECKER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
set(CHECKER_MAIN ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
