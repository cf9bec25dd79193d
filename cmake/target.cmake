# Cross build of the firmware for the LPC2138: the application wayfarix.elf
# (at 0x2000, its header sealed with its CRC) and its update file
# wayfarix-update.bin, the resident updater wayfarix-updater.elf (sectors
# 0-1), the boot-ready whole-flash wayfarix.bin and wayfarix.hex holding
# both, a size report of both at every build, and a `flash` target for the
# ISP loader.

find_package(Python3 COMPONENTS Interpreter REQUIRED)

# The linker script's regions are the image's budget (24 KiB flash from
# 0x2000, 6 KiB static RAM): an image over budget fails to link. ON: the
# whole chip (492 KiB flash above the updater, 32 KiB RAM), for a build
# allowed over budget.
option(WAYFARIX_FULL_CHIP "Link against the whole chip's memories instead of the image budget" OFF)

# Thumb code for everything the compiler builds: the ARM7TDMI-S runs 16-bit
# Thumb instructions at full speed from the accelerated flash, in some three
# quarters of the ARM code's bytes. What the chip needs in ARM state (the
# vectors and the reset path in startup/, the IRQ handler the vector jumps
# to, the division helpers) is ARM; the linker joins the two states with
# interworking veneers.
# -DWAYFARIX_INSTRUCTION_SET=arm builds it all as ARM code, as before, to
# compare.
#
# Link-time optimisation (on by default, -DWAYFARIX_LTO=OFF to compare)
# takes some 1.1 KiB off the image, but left to itself it inlines whole
# call chains of the storage layers and the menus into one frame each, and
# the System stack then reaches 920 of its 944 bytes. Two limits keep the
# frames apart: a function called from one place is not inlined for that
# alone, and no inlining grows a frame of 64 bytes or more by more than
# half. See the README's image figures for the measurements.
set(WAYFARIX_INSTRUCTION_SET thumb CACHE STRING "Instruction set of the compiled code: thumb or arm")
set_property(CACHE WAYFARIX_INSTRUCTION_SET PROPERTY STRINGS thumb arm)
option(WAYFARIX_LTO "Link-time optimisation of the target image" ON)
if(WAYFARIX_INSTRUCTION_SET STREQUAL "arm")
  set(WAYFARIX_CPU_FLAGS -mcpu=arm7tdmi-s -marm)
elseif(WAYFARIX_INSTRUCTION_SET STREQUAL "thumb")
  set(WAYFARIX_CPU_FLAGS -mcpu=arm7tdmi-s -mthumb -mthumb-interwork)
else()
  message(FATAL_ERROR "WAYFARIX_INSTRUCTION_SET is thumb or arm, not ${WAYFARIX_INSTRUCTION_SET}")
endif()
if(WAYFARIX_LTO)
  # The code is generated at the link, so the link needs -fdata-sections
  # too: each object in its own section, which the linker sorts by
  # alignment (--sort-section below), with no padding between them (static
  # RAM 16 bytes smaller than without, for 0.2 KiB of flash: a shared base
  # address per group of variables is lost).
  # No partial inlining (no function split into an inlined head and an
  # outlined rest) takes another 40 bytes off.
  set(WAYFARIX_LTO_FLAGS -flto -fdata-sections -fno-inline-functions-called-once
      --param=large-stack-frame=64 --param=large-stack-frame-growth=50 -fno-partial-inlining)
endif()
set(WAYFARIX_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/lpc2138.ld)
set(WAYFARIX_STARTUP_SOURCES ${CMAKE_SOURCE_DIR}/startup/app_header.S ${CMAKE_SOURCE_DIR}/startup/vectors.S
    ${CMAKE_SOURCE_DIR}/startup/crt0.S)
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/app_image.py version ${WAYFARIX_VERSION}
                OUTPUT_VARIABLE WAYFARIX_VERSION_CODE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE version_rc)
if(NOT version_rc EQUAL 0)
  message(FATAL_ERROR "WAYFARIX_VERSION ${WAYFARIX_VERSION} is not MAJOR.MINOR.PATCH")
endif()

add_executable(wayfarix.elf
  ${FW_SOURCES}
  ${FW_BOARD_LPC_TARGET_SOURCES}
  ${WAYFARIX_STARTUP_SOURCES})
target_include_directories(wayfarix.elf PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(wayfarix.elf PRIVATE WAYFARIX_TARGET=1 WAYFARIX_VERSION_CODE=${WAYFARIX_VERSION_CODE})
target_compile_options(wayfarix.elf PRIVATE
  ${WAYFARIX_CPU_FLAGS} ${WAYFARIX_LTO_FLAGS} -Os -ffunction-sections -fdata-sections -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_link_options(wayfarix.elf PRIVATE
  ${WAYFARIX_CPU_FLAGS} ${WAYFARIX_LTO_FLAGS} --specs=nano.specs -nostartfiles
  -Wl,--gc-sections -Wl,--sort-section=alignment -T ${WAYFARIX_LINKER_SCRIPT}
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/wayfarix.map -Wl,--print-memory-usage
  $<$<BOOL:${WAYFARIX_FULL_CHIP}>:-Wl,--defsym=__full_chip=1>)
set_target_properties(wayfarix.elf PROPERTIES LINK_DEPENDS ${WAYFARIX_LINKER_SCRIPT})
# Our own memset, memcpy and string functions: their byte loops must stay
# loops, not become calls to themselves; and they stay out of the link-time
# optimisation, which would drop them before it adds the calls to them.
set_source_files_properties(${CMAKE_SOURCE_DIR}/board/lpc2138/cstring_target.cpp
  PROPERTIES COMPILE_OPTIONS "-fno-tree-loop-distribute-patterns;-fno-lto")

# The resident updater: its own main, the card driver and the storage
# layers it reads the card with, the board code it needs (the linker keeps
# only what is called), in Thumb code as the application, optimised at link
# time as well (it must fit its two sectors).
set(WAYFARIX_UPDATER_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/updater.ld)
add_executable(wayfarix-updater.elf
  ${CMAKE_SOURCE_DIR}/updater/main.cpp
  ${CMAKE_SOURCE_DIR}/updater/no_console.cpp
  ${CMAKE_SOURCE_DIR}/updater/iap_target.cpp
  ${FW_UPDATER_SOURCES}
  ${FW_STORAGE_SOURCES}
  ${FW_BOARD_LPC_SOURCES}
  ${FW_BOARD_LPC_TARGET_SOURCES}
  ${CMAKE_SOURCE_DIR}/startup/updater_vectors.S
  ${CMAKE_SOURCE_DIR}/startup/crt0.S)
target_include_directories(wayfarix-updater.elf PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(wayfarix-updater.elf PRIVATE WAYFARIX_TARGET=1 CRT0_IRQ_MASKED=1)
target_compile_options(wayfarix-updater.elf PRIVATE
  ${WAYFARIX_CPU_FLAGS} -flto -Os -ffunction-sections -fdata-sections -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_link_options(wayfarix-updater.elf PRIVATE
  ${WAYFARIX_CPU_FLAGS} -flto -Os --specs=nano.specs -nostartfiles
  -Wl,--gc-sections -T ${WAYFARIX_UPDATER_LINKER_SCRIPT}
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/wayfarix-updater.map -Wl,--print-memory-usage)
set_target_properties(wayfarix-updater.elf PROPERTIES LINK_DEPENDS ${WAYFARIX_UPDATER_LINKER_SCRIPT})

set(WAYFARIX_HEX ${CMAKE_CURRENT_BINARY_DIR}/wayfarix.hex)
set(WAYFARIX_BIN ${CMAKE_CURRENT_BINARY_DIR}/wayfarix.bin)
set(WAYFARIX_UPDATE_BIN ${CMAKE_CURRENT_BINARY_DIR}/wayfarix-update.bin)
add_custom_command(TARGET wayfarix.elf POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/app_image.py seal --objcopy ${CMAKE_OBJCOPY}
          $<TARGET_FILE:wayfarix.elf> ${WAYFARIX_UPDATE_BIN}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/image_size.py $<TARGET_FILE:wayfarix.elf>
  BYPRODUCTS ${WAYFARIX_UPDATE_BIN}
  VERBATIM)
add_custom_command(TARGET wayfarix-updater.elf POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/image_size.py $<TARGET_FILE:wayfarix-updater.elf>
  VERBATIM)
add_custom_command(OUTPUT ${WAYFARIX_HEX} ${WAYFARIX_BIN}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/boot_image.py --objcopy ${CMAKE_OBJCOPY}
          $<TARGET_FILE:wayfarix-updater.elf> ${WAYFARIX_UPDATE_BIN} ${WAYFARIX_BIN} ${WAYFARIX_HEX}
  DEPENDS wayfarix.elf wayfarix-updater.elf ${CMAKE_SOURCE_DIR}/tools/boot_image.py
  VERBATIM)
add_custom_target(wayfarix-images ALL DEPENDS ${WAYFARIX_HEX} ${WAYFARIX_BIN})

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
  DEPENDS wayfarix-images
  USES_TERMINAL
  COMMAND_EXPAND_LISTS
  COMMENT "Programming ${WAYFARIX_HEX} through ${WAYFARIX_SERIAL_PORT} at ${WAYFARIX_SERIAL_BAUD} baud")
