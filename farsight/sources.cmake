# Sources of the Farsight plug-in, shared by both builds.
file(GLOB FARSIGHT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
