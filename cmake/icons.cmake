# Application icons, rendered at build time from the one vector source
# icons/icon.svg with Debian tools:
#   rsvg-convert (librsvg2-bin)  SVG -> PNG at each size
#   png2icns     (icnsutils)     PNGs -> icon.icns
#   convert      (imagemagick)   PNGs -> icon.ico
#
# Including this file defines the target `dorvan_icons` (part of ALL) that
# makes exactly the five bundle icons in ${CMAKE_BINARY_DIR}/icons/:
#   32x32.png  128x128.png  128x128@2x.png (256 px)  icon.icns  icon.ico
# and sets DORVAN_ICONS_DIR to that folder. Intermediate sizes live beside it
# in icons-sizes/ so that icons/ holds nothing but the five.
# It also installs the hicolor theme icons under the name dorvan-builder.

include_guard(GLOBAL)

find_program(DORVAN_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(DORVAN_PNG2ICNS png2icns REQUIRED)
find_program(DORVAN_IM_CONVERT convert REQUIRED)

set(DORVAN_ICON_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../icons/icon.svg)
set(DORVAN_ICONS_DIR ${CMAKE_BINARY_DIR}/icons)
set(dorvan_icon_sizes_dir ${CMAKE_BINARY_DIR}/icons-sizes)

# Every size any container needs: icns takes 16..1024 (is32, il32, ih32, it32,
# ic08, ic09, ic10), ico takes 16/32/48/256.
set(dorvan_icon_sizes 16 32 48 128 256 512 1024)
set(dorvan_icon_size_pngs)
foreach(size IN LISTS dorvan_icon_sizes)
  set(png ${dorvan_icon_sizes_dir}/${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dorvan_icon_sizes_dir}
    COMMAND ${DORVAN_RSVG_CONVERT} --width=${size} --height=${size}
            --output=${png} ${DORVAN_ICON_SOURCE}
    DEPENDS ${DORVAN_ICON_SOURCE}
    COMMENT "Rendering ${size}x${size} icon"
    VERBATIM)
  list(APPEND dorvan_icon_size_pngs ${png})
endforeach()

set(dorvan_icons_outputs
  ${DORVAN_ICONS_DIR}/32x32.png
  ${DORVAN_ICONS_DIR}/128x128.png
  ${DORVAN_ICONS_DIR}/128x128@2x.png
  ${DORVAN_ICONS_DIR}/icon.icns
  ${DORVAN_ICONS_DIR}/icon.ico)

add_custom_command(
  OUTPUT ${dorvan_icons_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DORVAN_ICONS_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${dorvan_icon_sizes_dir}/32.png ${DORVAN_ICONS_DIR}/32x32.png
  COMMAND ${CMAKE_COMMAND} -E copy ${dorvan_icon_sizes_dir}/128.png ${DORVAN_ICONS_DIR}/128x128.png
  COMMAND ${CMAKE_COMMAND} -E copy ${dorvan_icon_sizes_dir}/256.png ${DORVAN_ICONS_DIR}/128x128@2x.png
  # png2icns reports each chosen element type on stdout; keep the build quiet
  # but let its errors through.
  COMMAND sh -c "\"$0\" \"$@\" >/dev/null" ${DORVAN_PNG2ICNS} ${DORVAN_ICONS_DIR}/icon.icns
          ${dorvan_icon_sizes_dir}/16.png ${dorvan_icon_sizes_dir}/32.png
          ${dorvan_icon_sizes_dir}/48.png ${dorvan_icon_sizes_dir}/128.png
          ${dorvan_icon_sizes_dir}/256.png ${dorvan_icon_sizes_dir}/512.png
          ${dorvan_icon_sizes_dir}/1024.png
  COMMAND ${DORVAN_IM_CONVERT}
          ${dorvan_icon_sizes_dir}/16.png ${dorvan_icon_sizes_dir}/32.png
          ${dorvan_icon_sizes_dir}/48.png ${dorvan_icon_sizes_dir}/256.png
          ${DORVAN_ICONS_DIR}/icon.ico
  DEPENDS ${dorvan_icon_size_pngs}
  COMMENT "Assembling the application icons"
  VERBATIM)

add_custom_target(dorvan_icons ALL DEPENDS ${dorvan_icons_outputs})

# The release bundle installs the icons (packaging/bundle.cmake).
