# Sources of the Faultbox plug-in, shared by both builds.
file(GLOB FAULTBOX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
