# Cross build of the firmware for the LPC2138: wayfarix.elf, the boot-ready
# wayfarix.bin and wayfarix.hex, a size report at every build, and a `flash`
# target for the ISP loader.

find_package(Python3 COMPONENTS Interpreter REQUIRED)

# The linker script's regions are the image's budget (28 KiB flash, 6 KiB
# static RAM): an image over budget fails to link. ON: the whole chip
# (500 KiB flash for user code, 32 KiB RAM), for a build allowed over budget.
option(WAYFARIX_FULL_CHIP "Link against the whole chip's memories instead of the image budget" OFF)

# Thumb code for everything the compiler builds: the ARM7TDMI-S runs 16-bit
# Thumb instructions at full speed from the accelerated flash, in some three
# quarters of the ARM code's bytes. What the chip needs in ARM state (the
# vectors and the reset path in startup/, the IRQ handler the vector jumps
# to, the division helpers) is ARM; the linker joins the two states with
# interworking veneers.
# -DWAYFARIX_INSTRUCTION_SET=arm builds it all as ARM code, as before, to
# compare; -DWAYFARIX_LTO=ON adds link-time optimisation (see the README's
# image figures for why neither is the default).
set(WAYFARIX_INSTRUCTION_SET thumb CACHE STRING "Instruction set of the compiled code: thumb or arm")
set_property(CACHE WAYFARIX_INSTRUCTION_SET PROPERTY STRINGS thumb arm)
option(WAYFARIX_LTO "Link-time optimisation of the target image" OFF)
if(WAYFARIX_INSTRUCTION_SET STREQUAL "arm")
  set(WAYFARIX_CPU_FLAGS -mcpu=arm7tdmi-s -marm)
elseif(WAYFARIX_INSTRUCTION_SET STREQUAL "thumb")
  set(WAYFARIX_CPU_FLAGS -mcpu=arm7tdmi-s -mthumb -mthumb-interwork)
else()
  message(FATAL_ERROR "WAYFARIX_INSTRUCTION_SET is thumb or arm, not ${WAYFARIX_INSTRUCTION_SET}")
endif()
if(WAYFARIX_LTO)
  list(APPEND WAYFARIX_CPU_FLAGS -flto)
endif()
set(WAYFARIX_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/lpc2138.ld)
file(GLOB WAYFARIX_STARTUP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/startup/*.S)

add_executable(wayfarix.elf
  ${FW_SOURCES}
  ${FW_BOARD_LPC_TARGET_SOURCES}
  ${WAYFARIX_STARTUP_SOURCES})
target_include_directories(wayfarix.elf PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(wayfarix.elf PRIVATE WAYFARIX_TARGET=1)
target_compile_options(wayfarix.elf PRIVATE
  ${WAYFARIX_CPU_FLAGS} -Os -ffunction-sections -fdata-sections -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_link_options(wayfarix.elf PRIVATE
  ${WAYFARIX_CPU_FLAGS} --specs=nano.specs -nostartfiles
  -Wl,--gc-sections -T ${WAYFARIX_LINKER_SCRIPT}
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/wayfarix.map -Wl,--print-memory-usage
  $<$<BOOL:${WAYFARIX_FULL_CHIP}>:-Wl,--defsym=__full_chip=1>)
set_target_properties(wayfarix.elf PROPERTIES LINK_DEPENDS ${WAYFARIX_LINKER_SCRIPT})
# Our own memset, memcpy and string functions: their byte loops must stay
# loops, not become calls to themselves.
set_source_files_properties(${CMAKE_SOURCE_DIR}/board/lpc2138/cstring_target.cpp
  PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

set(WAYFARIX_HEX ${CMAKE_CURRENT_BINARY_DIR}/wayfarix.hex)
set(WAYFARIX_BIN ${CMAKE_CURRENT_BINARY_DIR}/wayfarix.bin)
add_custom_command(TARGET wayfarix.elf POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/boot_image.py --objcopy ${CMAKE_OBJCOPY}
          $<TARGET_FILE:wayfarix.elf> ${WAYFARIX_BIN} ${WAYFARIX_HEX}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/image_size.py $<TARGET_FILE:wayfarix.elf>
  BYPRODUCTS ${WAYFARIX_HEX} ${WAYFARIX_BIN}
  VERBATIM)

# Programming over the boot loader's serial ISP with lpc21isp (never run by CI):
#   cmake --preset lpc2138 -DWAYFARIX_SERIAL_PORT=/dev/ttyUSB1 -DWAYFARIX_SERIAL_BAUD=38400 -DWAYFARIX_ISP_CONTROL=ON
#   cmake --build --preset lpc2138 --target flash
set(WAYFARIX_SERIAL_PORT /dev/ttyUSB0 CACHE STRING "Serial port of the board's ISP connection")
set(WAYFARIX_SERIAL_BAUD 38400 CACHE STRING "Baud rate of the boot loader's serial ISP")
option(WAYFARIX_ISP_CONTROL "lpc21isp -control: DTR and RTS reset the chip into the boot loader" OFF)
set(WAYFARIX_CRYSTAL_KHZ 14746)  # the board's 14.7456 MHz crystal, as lpc21isp takes it
add_custom_target(flash
  COMMAND lpc21isp $<$<BOOL:${WAYFARIX_ISP_CONTROL}>:-control> -hex ${WAYFARIX_HEX} ${WAYFARIX_SERIAL_PORT}
          ${WAYFARIX_SERIAL_BAUD} ${WAYFARIX_CRYSTAL_KHZ}
  DEPENDS wayfarix.elf
  USES_TERMINAL
  COMMAND_EXPAND_LISTS
  COMMENT "Programming ${WAYFARIX_HEX} through ${WAYFARIX_SERIAL_PORT} at ${WAYFARIX_SERIAL_BAUD} baud")
