# Sources of the Stainward plug-in, shared by both builds.
file(GLOB STAINWARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
