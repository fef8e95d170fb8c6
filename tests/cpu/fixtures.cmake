# ARM fixture programs for the processor tests, cross-compiled into build/cpu-fixtures/.
find_program(CPU_FIXTURE_CC arm-none-eabi-gcc)
if(NOT CPU_FIXTURE_CC)
  message(WARNING "arm-none-eabi-gcc not found: the processor tests cannot be built")
  return()
endif()

set(CPU_FIXTURE_SRC ${CMAKE_CURRENT_LIST_DIR}/fixtures)
set(CPU_FIXTURE_DIR ${CMAKE_BINARY_DIR}/cpu-fixtures)
set(CPU_FIXTURE_FLAGS -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O1 -g -ffreestanding
    -fno-tree-loop-distribute-patterns -nostdlib -nostartfiles -Wall)

function(cpu_fixture out)
  cmake_parse_arguments(F "" "LDSCRIPT" "SOURCES;FLAGS" ${ARGN})
  set(srcs)
  foreach(s ${F_SOURCES})
    list(APPEND srcs ${CPU_FIXTURE_SRC}/${s})
  endforeach()
  set(link)
  if(F_LDSCRIPT)
    set(link -T ${CPU_FIXTURE_SRC}/${F_LDSCRIPT})
  endif()
  add_custom_command(OUTPUT ${CPU_FIXTURE_DIR}/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CPU_FIXTURE_DIR}
    COMMAND ${CPU_FIXTURE_CC} ${CPU_FIXTURE_FLAGS} ${F_FLAGS} ${link} ${srcs} -o ${CPU_FIXTURE_DIR}/${out}
    DEPENDS ${srcs} ${CPU_FIXTURE_SRC}/fixture.ld ${CPU_FIXTURE_SRC}/sram_only.ld
    COMMENT "ARM fixture ${out}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY CPU_FIXTURE_FILES ${CPU_FIXTURE_DIR}/${out})
endfunction()

cpu_fixture(core.elf SOURCES core.c LDSCRIPT fixture.ld)
cpu_fixture(core.o SOURCES core.c FLAGS -c)
cpu_fixture(bad_sp.elf SOURCES bad_sp.s LDSCRIPT fixture.ld)
cpu_fixture(even_reset.elf SOURCES even_reset.s LDSCRIPT fixture.ld)
cpu_fixture(sram_only.elf SOURCES bad_sp.s LDSCRIPT sram_only.ld)
cpu_fixture(big_endian.elf SOURCES bad_sp.s LDSCRIPT fixture.ld FLAGS -mbig-endian)
cpu_fixture(fault.elf SOURCES fault.s LDSCRIPT fixture.ld)

get_property(_cpu_fixture_files GLOBAL PROPERTY CPU_FIXTURE_FILES)
add_custom_target(cpu_fixtures DEPENDS ${_cpu_fixture_files})

# The test programs are created after this file is included: attach to them at the end.
# The command-line tests run fault.elf too.
function(cpu_fixtures_attach)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpu/*_test.cpp ${CMAKE_SOURCE_DIR}/tests/cli/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    if(TARGET ${name})
      add_dependencies(${name} cpu_fixtures)
      target_compile_definitions(${name} PRIVATE CPU_FIXTURE_DIR="${CPU_FIXTURE_DIR}")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL cpu_fixtures_attach)
