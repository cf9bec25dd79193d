# Cross build of the firmware for the LPC2138: wayfarix.elf, .hex, .bin,
# a size report at every build, and a `flash` target for the ISP loader.
#
# This file is also run as a script (cmake -P) by the post-build step to
# print the size report; that part is at the top.

set(WAYFARIX_FLASH_BYTES 524288)  # 512 KiB, of which the boot loader keeps 12 KiB
set(WAYFARIX_RAM_BYTES 32768)     # 32 KiB

if(CMAKE_SCRIPT_MODE_FILE)
  # Size report: flash = code, constants, tables and the .data load image;
  # RAM = .data, .bss and the stack area.
  execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${ELF}")
  endif()
  foreach(s __flash_end __data_start __data_end __bss_start __bss_end __stack_start __stack_top)
    string(REGEX MATCH "([0-9a-fA-F]+) [a-zA-Z] ${s}\n" m "${syms}")
    if(NOT m)
      message(FATAL_ERROR "symbol ${s} missing in ${ELF}")
    endif()
    math(EXPR v_${s} "0x${CMAKE_MATCH_1}")
  endforeach()
  math(EXPR flash "${v___flash_end}")
  math(EXPR data "${v___data_end} - ${v___data_start}")
  math(EXPR bss "${v___bss_end} - ${v___bss_start}")
  math(EXPR stacks "${v___stack_top} - ${v___stack_start}")
  math(EXPR ram "${data} + ${bss} + ${stacks}")
  math(EXPR flash_pm "${flash} * 1000 / ${WAYFARIX_FLASH_BYTES}")
  math(EXPR ram_pm "${ram} * 1000 / ${WAYFARIX_RAM_BYTES}")
  math(EXPR flash_int "${flash_pm} / 10")
  math(EXPR flash_frac "${flash_pm} % 10")
  math(EXPR ram_int "${ram_pm} / 10")
  math(EXPR ram_frac "${ram_pm} % 10")
  message("wayfarix.elf: flash ${flash} bytes (text+data) = ${flash_int}.${flash_frac}% of 512 KiB; "
          "RAM ${ram} bytes (data ${data}, bss ${bss}, stacks ${stacks}) = ${ram_int}.${ram_frac}% of 32 KiB")
  return()
endif()

set(WAYFARIX_CPU_FLAGS -mcpu=arm7tdmi-s -marm)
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
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/wayfarix.map)
set_target_properties(wayfarix.elf PROPERTIES LINK_DEPENDS ${WAYFARIX_LINKER_SCRIPT})
# Our own memset, memcpy and string functions: their byte loops must stay
# loops, not become calls to themselves.
set_source_files_properties(${CMAKE_SOURCE_DIR}/board/lpc2138/cstring_target.cpp
  PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

set(WAYFARIX_HEX ${CMAKE_CURRENT_BINARY_DIR}/wayfarix.hex)
set(WAYFARIX_BIN ${CMAKE_CURRENT_BINARY_DIR}/wayfarix.bin)
add_custom_command(TARGET wayfarix.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:wayfarix.elf> ${WAYFARIX_HEX}
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:wayfarix.elf> ${WAYFARIX_BIN}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DELF=$<TARGET_FILE:wayfarix.elf>
          -P ${CMAKE_SOURCE_DIR}/cmake/target.cmake
  BYPRODUCTS ${WAYFARIX_HEX} ${WAYFARIX_BIN}
  VERBATIM)

# Programming over the boot loader's serial ISP (never run by CI):
#   cmake --build --preset lpc2138 --target flash
#   cmake -DWAYFARIX_SERIAL_PORT=/dev/ttyUSB1 ...   to use another port.
# lpc21isp fills in the vector checksum word at 0x14 while it programs.
set(WAYFARIX_SERIAL_PORT /dev/ttyUSB0 CACHE STRING "Serial port of the board's ISP connection")
add_custom_target(flash
  COMMAND lpc21isp -hex ${WAYFARIX_HEX} ${WAYFARIX_SERIAL_PORT} 38400 14746
  DEPENDS wayfarix.elf
  USES_TERMINAL
  COMMENT "Programming ${WAYFARIX_HEX} through ${WAYFARIX_SERIAL_PORT}")
