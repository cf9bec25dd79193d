# Host build: the firmware runs on the simulated chip and devices of sim/.
option(WAYFARIX_SANITIZE "Build with AddressSanitizer and UBSan" ON)
option(WAYFARIX_TESTS "Build the tests" ON)
if(WAYFARIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra)
# The fuzzing build (clang): every object carries libFuzzer's coverage
# hooks; only the fuzz targets are built on top of the firmware and the
# simulator.
option(WAYFARIX_FUZZ "Build the libFuzzer targets of fuzz/ instead of the simulator and tests" OFF)
if(WAYFARIX_FUZZ)
  # clang's function-type check puts type descriptors in COMDAT groups, which
  # the partial link of the firmware below cannot gather into its sections.
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()

# The firmware objects are linked into one relocatable object whose writable
# data lies in two named sections, so that a watchdog reset in the simulator
# can put every program-wide variable back to its start value.
add_library(fw_objs OBJECT ${FW_SOURCES})
target_include_directories(fw_objs PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(fw_objs PUBLIC WAYFARIX_HOST=1)
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/main.cpp PROPERTIES COMPILE_DEFINITIONS "main=firmware_main")

set(FW_IMAGE ${CMAKE_BINARY_DIR}/fw_image.o)
add_custom_command(
  OUTPUT ${FW_IMAGE}
  COMMAND ${CMAKE_LINKER} -r -T ${CMAKE_SOURCE_DIR}/board/host/fw_state.ld $<TARGET_OBJECTS:fw_objs> -o ${FW_IMAGE}
  DEPENDS fw_objs $<TARGET_OBJECTS:fw_objs> ${CMAKE_SOURCE_DIR}/board/host/fw_state.ld
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the firmware image for the simulator")
add_library(wayfarix_firmware STATIC ${FW_IMAGE})
set_source_files_properties(${FW_IMAGE} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
set_target_properties(wayfarix_firmware PROPERTIES LINKER_LANGUAGE CXX)
target_include_directories(wayfarix_firmware INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(wayfarix_firmware INTERFACE WAYFARIX_HOST=1)

# The simulated chip and devices, and the host side of the board layer.
file(GLOB SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp ${CMAKE_SOURCE_DIR}/board/host/*.cpp)
list(FILTER SIM_SOURCES EXCLUDE REGEX "sim/main\\.cpp$")
add_library(wayfarix_sim_lib STATIC ${SIM_SOURCES})
target_include_directories(wayfarix_sim_lib PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(wayfarix_sim_lib PUBLIC WAYFARIX_HOST=1 WAYFARIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(wayfarix_sim_lib PUBLIC util)
# The card model alone, for the programs that run the storage stack on it
# without the chip.
file(GLOB SIM_CARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/sdcard*.cpp)
list(APPEND SIM_CARD_SOURCES ${CMAKE_SOURCE_DIR}/sim/card_timing.cpp ${CMAKE_SOURCE_DIR}/sim/time.cpp)

# Everything a host program needs to run the firmware: firmware image + simulator.
add_library(wayfarix_host INTERFACE)
# The firmware and the simulator call each other (register access one way,
# firmware_main the other): the linker rescans the two archives as a group.
target_link_libraries(wayfarix_host INTERFACE "$<LINK_GROUP:RESCAN,wayfarix_firmware,wayfarix_sim_lib>")

if(WAYFARIX_FUZZ)
  enable_testing()
  add_subdirectory(fuzz)
  return()
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/sim/main.cpp)
  add_executable(wayfarix-sim ${CMAKE_SOURCE_DIR}/sim/main.cpp)
  target_link_libraries(wayfarix-sim PRIVATE wayfarix_host)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/emu/CMakeLists.txt)
  add_subdirectory(emu)
endif()

# The download tool for the user's computer; it shares no code with the firmware.
add_subdirectory(${CMAKE_SOURCE_DIR}/user-computer/wayfarix-fetch ${CMAKE_BINARY_DIR}/user-computer/wayfarix-fetch)
# The same tool for Windows (one static .exe), when mingw-w64 is installed:
# a build of its own with the cross toolchain, made with the rest.
find_program(WAYFARIX_MINGW_CXX x86_64-w64-mingw32-g++)
if(WAYFARIX_MINGW_CXX)
  include(ExternalProject)
  ExternalProject_Add(wayfarix-fetch-windows
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/user-computer/wayfarix-fetch
    BINARY_DIR ${CMAKE_BINARY_DIR}/windows
    CMAKE_ARGS --toolchain ${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/windows/wayfarix-fetch.exe)
  set(WAYFARIX_FETCH_EXE ${CMAKE_BINARY_DIR}/windows/wayfarix-fetch.exe)
endif()

# An optimised build lets the compiler see across the simulator's files
# (every register access runs through the chip model and the board backend).
# The firmware objects stay as they are: they are linked apart, see above.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT WAYFARIX_IPO OUTPUT WAYFARIX_IPO_WHY LANGUAGES CXX)
  if(WAYFARIX_IPO)
    foreach(t wayfarix_sim_lib wayfarix-sim wayfarix-emu)
      if(TARGET ${t})
        set_property(TARGET ${t} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
      endif()
    endforeach()
  endif()
endif()

if(WAYFARIX_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
