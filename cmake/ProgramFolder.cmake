# Assembles the ready program folder ${VELNO_PROGRAM_DIR}: the executable (built
# there by app/), 7z and 7z.so, the tools archive VELNO_1, CFG/ with the
# enciphered catalogues and the agreement text, and languages/.
set(P7ZIP_DIR /usr/lib/p7zip CACHE PATH "folder of the 7z program and its 7z.so")
if(NOT EXISTS ${P7ZIP_DIR}/7z OR NOT EXISTS ${P7ZIP_DIR}/7z.so)
  message(FATAL_ERROR "7z and 7z.so not found in ${P7ZIP_DIR} (install p7zip-full)")
endif()

set(_pf ${VELNO_PROGRAM_DIR})
set(_outputs)

foreach(f 7z 7z.so)
  add_custom_command(OUTPUT ${_pf}/${f}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pf}
    COMMAND ${CMAKE_COMMAND} -E copy ${P7ZIP_DIR}/${f} ${_pf}/${f}
    DEPENDS ${P7ZIP_DIR}/${f}
    COMMENT "Program folder: ${f}")
  list(APPEND _outputs ${_pf}/${f})
endforeach()

# The tools archive.
set(_kestrun_args)
set(_kestrun_deps)
if(TARGET kestrun_efi)
  # The companion goes into the archive at the place the creation step extracts it from.
  set(_kestrun_args ${KESTRUN_EFI_FILE} ${KESTRUN_EFI_ARCHIVE_PATH})
  set(_kestrun_deps kestrun_efi ${KESTRUN_EFI_FILE})
endif()
# The GRUB2 main-menu template, enciphered line by line with the template key.
if(TARGET velno-cipher)
  set(_grub_cod ${CMAKE_BINARY_DIR}/grub.cod)
  add_custom_command(OUTPUT ${_grub_cod}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/make_grub_cod.sh $<TARGET_FILE:velno-cipher> ${VELNO_GRUB_TEMPLATE_KEY}
            ${CMAKE_SOURCE_DIR}/data/grub_template.cfg ${_grub_cod}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/make_grub_cod.sh ${CMAKE_SOURCE_DIR}/data/grub_template.cfg velno-cipher
    COMMENT "Tools archive: GRUB2 menu template grub.cod")
  list(APPEND _kestrun_args ${_grub_cod} efi/boot/grub.cod)
  list(APPEND _kestrun_deps ${_grub_cod})
  # The Extra AutoMenu file, enciphered the same way with the AutoMenu key.
  set(_automenu_cod ${CMAKE_BINARY_DIR}/VELNO.cod)
  add_custom_command(OUTPUT ${_automenu_cod}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/make_grub_cod.sh $<TARGET_FILE:velno-cipher> ${VELNO_AUTOMENU_KEY}
            ${CMAKE_SOURCE_DIR}/data/automenu.ext ${_automenu_cod}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/make_grub_cod.sh ${CMAKE_SOURCE_DIR}/data/automenu.ext velno-cipher
    COMMENT "Tools archive: Extra AutoMenu file _ISO_/BOOT/VELNO.cod")
  list(APPEND _kestrun_args ${_automenu_cod} _ISO_/BOOT/VELNO.cod)
  list(APPEND _kestrun_deps ${_automenu_cod})
endif()
file(GLOB _tool_data CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/tools/*)
add_custom_command(OUTPUT ${_pf}/VELNO_1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pf}
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/make_tools_archive.sh ${P7ZIP_DIR}/7z ${_pf}/VELNO_1
          ${CMAKE_SOURCE_DIR}/data/tools ${_kestrun_args}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/make_tools_archive.sh ${_tool_data} ${_kestrun_deps}
  COMMENT "Program folder: tools archive VELNO_1")
list(APPEND _outputs ${_pf}/VELNO_1)

# CFG/: plain files as they are, XML data files enciphered line by line.
file(GLOB _plain CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/CFG/plain/*)
foreach(src ${_plain})
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${_pf}/CFG/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pf}/CFG
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${_pf}/CFG/${name}
    DEPENDS ${src}
    COMMENT "Program folder: CFG/${name}")
  list(APPEND _outputs ${_pf}/CFG/${name})
endforeach()
if(TARGET velno-cipher)
  file(GLOB _xml CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/CFG/*.xml)
  foreach(src ${_xml})
    get_filename_component(name ${src} NAME)
    add_custom_command(OUTPUT ${_pf}/CFG/${name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_pf}/CFG
      COMMAND $<TARGET_FILE:velno-cipher> encipher-file data ${src} ${_pf}/CFG/${name}
      DEPENDS ${src} velno-cipher
      COMMENT "Program folder: CFG/${name} (enciphered)")
    list(APPEND _outputs ${_pf}/CFG/${name})
  endforeach()
endif()

# languages/
file(GLOB _lang CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/languages/*.po)
add_custom_command(OUTPUT ${_pf}/languages/.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pf}/languages
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_lang} ${CMAKE_SOURCE_DIR}/data/languages/README ${_pf}/languages/
  COMMAND ${CMAKE_COMMAND} -E touch ${_pf}/languages/.stamp
  DEPENDS ${_lang} ${CMAKE_SOURCE_DIR}/data/languages/README
  COMMENT "Program folder: languages/")
list(APPEND _outputs ${_pf}/languages/.stamp)

add_custom_target(program_folder ALL DEPENDS ${_outputs})
if(TARGET velno)
  add_dependencies(program_folder velno)
endif()
