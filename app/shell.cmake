# The desktop shell around the core: tray icon and menu, the status window with its
# embedded page, the page command.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)

# Everything of the shell but its entry point and its page, shared with the shell's tests. It
# does not link the page engine: the window loads the page library at its first show.
add_library(sorv_shell STATIC src/shell/shell_rules.cpp src/shell/tray.cpp src/shell/window.cpp
  src/shell/shell_rules.hpp src/shell/tray.hpp src/shell/window.hpp)
set_target_properties(sorv_shell PROPERTIES AUTOMOC ON)
add_dependencies(sorv_shell sorv_include_check)
target_link_libraries(sorv_shell PUBLIC sorv_log sorv_config sorv_app_info updater Qt6::Widgets Qt6::Gui)

# The status window's page and the page engine: a library beside the executable, loaded when
# the window is first shown (the page engine sets up its graphics as soon as it is loaded).
add_library(sorvalinth-helper-page SHARED src/shell/page.cpp src/shell/page.hpp src/shell/shell_rules.cpp)
set_target_properties(sorvalinth-helper-page PROPERTIES AUTOMOC ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(sorvalinth-helper-page sorv_include_check)
target_include_directories(sorvalinth-helper-page PRIVATE ${SORV_SRC})
target_link_libraries(sorvalinth-helper-page PRIVATE sorv_app_info
  Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel)

# The status page, with the product's web origin of this build written into it.
set(SORV_PAGE_SOURCE ${PROJECT_SOURCE_DIR}/dist/index.html)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SORV_PAGE_SOURCE})
file(READ ${SORV_PAGE_SOURCE} SORV_PAGE)
string(REPLACE "content=\"https://app.sorvalinth.example\"" "content=\"${SORV_WEB_ORIGIN}\"" SORV_PAGE "${SORV_PAGE}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/page/index.html.new "${SORV_PAGE}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/page/index.html.new ${CMAKE_CURRENT_BINARY_DIR}/page/index.html COPYONLY)

qt_add_resources(sorvalinth-helper-page shell_page PREFIX "/page" BASE ${CMAKE_CURRENT_BINARY_DIR}/page
  FILES ${CMAKE_CURRENT_BINARY_DIR}/page/index.html)
qt_add_resources(sorv_shell shell_icons PREFIX "/icons" BASE ${CMAKE_CURRENT_SOURCE_DIR}/icons
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png)
add_executable(sorvalinth-helper src/shell/main.cpp)
target_link_libraries(sorvalinth-helper PRIVATE sorv_shell proxy)
add_dependencies(sorvalinth-helper sorvalinth-helper-page)
