# The status display in the pictures tdnsim writes: a full-screen AFR pair (each frame the same
# from run to run without the EpMt worker) run with and without the display, the two pictures
# compared by picture_diff.py. Only the display's rows differ: the logo tile of the GPU that
# rendered the last frame (the atlas colour of its column, written as it stands) and the text
# on its background right of the logo columns, or the tile alone.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "python3 not found: the status-display pictures are not compared")
  return()
endif()
set(hud_run "$<TARGET_FILE:tdnsim> --gpus 2 --fullscreen --exe TslGame.exe --set EpMtEnable=0")
set(hud_diff "${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/picture_diff.py")
set(hud_cases
  "TextAndLogo\;--set HudMode=1\;3\;200 3\;differ in rows 0-63, columns 0-255, 4992 pixels\nA at 200,3: 000000C0"
  "TileOfGpu0\;--set HudMode=1\;3\;10 10\;differ in rows 0-63, columns 0-255, 4992 pixels\nA at 10,10: FF000000"
  "TileOfGpu1\;--set HudMode=1\;2\;70 10\;differ in rows 0-63, columns 64-255, 4992 pixels\nA at 70,10: 00FF0000"
  "LogoOnly\;--set HudMode=2\;3\;10 10\;differ in rows 0-63, columns 0-63, 4096 pixels\nA at 10,10: FF000000"
  "ShortLinesWithoutHudMode\;--set HudLineMode=2\;3\;200 3\;differ in rows 0-63, columns 0-255, 4992 pixels\nA at 200,3: 000000C0"
  "NothingWithHudMode0\;--set HudMode=0\;3\;10 10\;same\nA at 10,10: [0-9A-F]+")
foreach(c ${hud_cases})
  list(GET c 0 name)
  list(GET c 1 setting)
  list(GET c 2 frames)
  list(GET c 3 point)
  list(GET c 4 output)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/hud-${name})
  add_test(NAME tdnsim.StatusDisplay${name}
    COMMAND sh -c "mkdir -p ${dir} && ${hud_run} --frames ${frames} --out ${dir}/plain.png >/dev/null && ${hud_run} --frames ${frames} ${setting} --out ${dir}/hud.png >/dev/null && ${hud_diff} ${dir}/hud.png ${dir}/plain.png ${point}")
  set_tests_properties(tdnsim.StatusDisplay${name} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "^${output}\n$")
endforeach()
