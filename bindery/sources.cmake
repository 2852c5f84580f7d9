# Sources of the Bindery plug-in, shared by both builds.
file(GLOB BINDERY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
