# The multi-GPU device on its defaults: an AFR profile's scene goes through the EpMt entries (the
# locked ones where the kernel driver asks for DeviceLock or a GPU monitor runs) and every frame
# equals the one-GPU pass-through's; the summary names the entry family and the EpMt worker's
# figures.
set(epmt_exe "'C:\\Games\\FarCry2\\farcry2.exe'")

# The command as a user types it, no other option: every frame presented, exit 0, and the
# picture the one-GPU run writes.
add_test(NAME tdnsim.EpMtDefaultsWriteTheOneGpuPicture
  COMMAND sh -c "$<TARGET_FILE:tdnsim> --gpus 2 --exe ${epmt_exe} --out ${CMAKE_CURRENT_BINARY_DIR}/epmt-two.png && $<TARGET_FILE:tdnsim> --exe ${epmt_exe} --out ${CMAKE_CURRENT_BINARY_DIR}/epmt-one.png >/dev/null && cmp ${CMAKE_CURRENT_BINARY_DIR}/epmt-two.png ${CMAKE_CURRENT_BINARY_DIR}/epmt-one.png && echo pictures equal")
set_tests_properties(tdnsim.EpMtDefaultsWriteTheOneGpuPicture PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "adapter: multi-GPU, frames: 3 of 3.*entry set EpMtDdi10, EpMt worker yes.*wrote .*epmt-two.png \\(256x192\\)\n.*pictures equal"
  FAIL_REGULAR_EXPRESSION "Sanitizer|runtime error")

# Groups of the maker's GPUs whose kernel driver has interface 0x2000 (valid by flag 0x200 of
# the block): the device takes DeviceLock.
foreach(n 2 3 4)
  set(group "kind = 2\ncount = ${n}\nlinkKind = 1\n")
  math(EXPR last "${n} - 1")
  foreach(g RANGE ${last})
    string(APPEND group "gpu${g}.family = 141\ngpu${g}.revision = 20\ngpu${g}.deviceId = 0x7340\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/locked-${n}.txt "${group}flags = 0x200\ninterfaceVersion = 0x2000\n")
endforeach()

# Windowed the frames stay on GPU 0; full screen they alternate, the flips queued for the worker
# unless the runtime's context asks for them within the call.
set(equal "check: 3 frames equal to the one-GPU pass-through's\n")
set(alternate "frame 1: draws GPU 1 [0-9]+, shown on GPU 0[^\n]*\n")
set(epmt_check_cases
  "On2Gpus\;--gpus 2\;entry set EpMtDdi10, EpMt worker yes, GpuMt workers 2,.*${equal}"
  "On3Gpus\;--gpus 3\;entry set EpMtDdi10, EpMt worker yes, GpuMt workers 3,.*${equal}"
  "On4Gpus\;--gpus 4\;entry set EpMtDdi10, EpMt worker yes, GpuMt workers 4,.*${equal}"
  "WithoutGpuMtWorkers\;--gpus 2 --set GpuMtWorkerCount=0\;GpuMt workers 0, GPU 0 direct GPU 1 direct\n.*${equal}"
  "FullscreenOn2Gpus\;--gpus 2 --fullscreen\;presents queued 3, synchronous 0\n.*${alternate}.*${equal}"
  "FullscreenOn4Gpus\;--gpus 4 --fullscreen\;presents queued 3, synchronous 0\n.*frame 2: draws GPU 2 .*${equal}"
  "FullscreenFlipsThatWait\;--gpus 2 --fullscreen --flips-wait\;presents queued 0, synchronous 3\n.*${alternate}.*${equal}"
  "FullscreenFlipsThatWaitOn3Gpus\;--gpus 3 --fullscreen --flips-wait\;presents queued 0, synchronous 3\n.*${alternate}.*${equal}"
  "LockedOn2Gpus\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-2.txt\;Kernel interface: 0x2000\n.*entry set EpMtLockedDdi10, EpMt worker yes,.*${equal}"
  "LockedOn3Gpus\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-3.txt\;entry set EpMtLockedDdi10, EpMt worker yes,.*${equal}"
  "LockedOn4Gpus\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-4.txt\;entry set EpMtLockedDdi10, EpMt worker yes,.*${equal}"
  "LockedWithoutGpuMtWorkers\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-2.txt --set GpuMtWorkerCount=0\;entry set EpMtLockedDdi10, EpMt worker yes, GpuMt workers 0,.*${equal}"
  "LockedFullscreenOn2Gpus\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-2.txt --fullscreen\;entry set EpMtLockedDdi10,.*presents queued 3, synchronous 0\n.*${alternate}.*${equal}"
  "LockedFullscreenOn4Gpus\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-4.txt --fullscreen\;entry set EpMtLockedDdi10,.*frame 2: draws GPU 2 .*${equal}"
  "LockedFullscreenFlipsThatWait\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-3.txt --fullscreen --flips-wait\;presents queued 0, synchronous 3\n.*${alternate}.*${equal}")
foreach(c ${epmt_check_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  list(GET c 2 output)
  separate_arguments(args)
  tdnsim_case(EpMtCheck${name} EXIT 0 OUTPUT "${output}" ARGS ${args} --exe ${epmt_exe} --check)
endforeach()
# Four frames on four GPUs shown: the frame past the first cycle comes back to GPU 0.
tdnsim_case(EpMtCheckLockedFullscreenCyclesOnFourGpus EXIT 0
  OUTPUT "frame 3: draws GPU 3 [0-9]+, shown on GPU 0[^\n]*\nframe 4: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\ncheck: 5 frames equal"
  ARGS --topology ${CMAKE_CURRENT_BINARY_DIR}/locked-4.txt --fullscreen --frames 5 --exe ${epmt_exe} --check)

# With the GPU monitor on a switchable pair: the queued switch moves the application at its
# frame, the device takes the locked EpMt entries, and every frame equals the unmoved one-GPU
# run's, windowed and with queued flips.
tdnsim_case(EpMtAvailabilityMovesTheApplicationByFrame EXIT 0
  OUTPUT "frame 2: application moved to GPU 0\nframe 4: application moved to GPU 1\n.*entry set EpMtLockedDdi10, EpMt worker yes.*frame 1: draws GPU 1 [0-9]+, shown on GPU 0[^\n]*\nframe 2: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\nframe 3: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\nframe 4: draws GPU 1 [0-9]+, shown on GPU 0[^\n]*\n.*check: 6 frames equal"
  ARGS --topology ${availability_topology} --exe Switchable.exe --set ObGpuPreference=2 --set HighPerfGpu=1
       --frames 6 --availability 12,4@2,12@4 --check)
tdnsim_case(EpMtAvailabilityMovesQueuedFlipsByFrame EXIT 0
  OUTPUT "frame 2: application moved to GPU 0\nframe 4: application moved to GPU 1\n.*presents queued 6, synchronous 0\n.*check: 6 frames equal"
  ARGS --topology ${availability_topology} --exe Switchable.exe --set ObGpuPreference=2 --set HighPerfGpu=1
       --frames 6 --availability 12,4@2,12@4 --fullscreen --check)

# The EpMt figures add up: every presented frame was either queued for the worker or presented
# on the application's thread, and the worker was handed batches.
set(epmt_figure_cases
  "Windowed\;--gpus 2"
  "Fullscreen\;--gpus 3 --fullscreen"
  "FlipsThatWait\;--gpus 2 --fullscreen --flips-wait"
  "Locked\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-4.txt --fullscreen --set GpuMtWorkerCount=0")
foreach(c ${epmt_figure_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  add_test(NAME tdnsim.EpMtFiguresAddUp${name}
    COMMAND sh -c "$<TARGET_FILE:tdnsim> ${args} --exe ${epmt_exe} --frames 5 --out ${CMAKE_CURRENT_BINARY_DIR}/figures-${name}.png | awk '/^adapter:/ { frames = $4 } /^epmt:/ { gsub(\",\", \"\"); batches = $3; queued = $12; sync = $14; seen = 1 } END { if (seen && batches > 0 && queued + sync == frames) print \"figures add up: \" queued \" + \" sync \" = \" frames; else print \"figures do not add up\" }'")
  set_tests_properties(tdnsim.EpMtFiguresAddUp${name} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "figures add up: [0-9]+ \\+ [0-9]+ = 5\n" FAIL_REGULAR_EXPRESSION "Sanitizer|runtime error")
endforeach()

# The feedback form of the full-screen scene on the defaults (EpMt worker, GpuMt workers, queued
# flips), plain and locked: every frame needs what the other GPUs drew and equals the one-GPU
# frame; a copy between GPUs lost on its way fails the check at the frame that read it.
set(feedback_line ", shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\n")
set(epmt_feedback_cases
  "On2Gpus\;--gpus 2\;frame 3: draws GPU 1 [0-9]+${feedback_line}frame 4: draws GPU 0 [0-9]+${feedback_line}check: 5 frames equal"
  "On3Gpus\;--gpus 3\;frame 2: draws GPU 2 [0-9]+${feedback_line}frame 3: draws GPU 0 [0-9]+${feedback_line}frame 4: draws GPU 1 [0-9]+${feedback_line}check: 5 frames equal"
  "On4Gpus\;--gpus 4\;frame 3: draws GPU 3 [0-9]+${feedback_line}frame 4: draws GPU 0 [0-9]+${feedback_line}check: 5 frames equal"
  "LockedOn4Gpus\;--topology ${CMAKE_CURRENT_BINARY_DIR}/locked-4.txt\;entry set EpMtLockedDdi10,.*frame 3: draws GPU 3 [0-9]+${feedback_line}.*check: 5 frames equal")
foreach(c ${epmt_feedback_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  list(GET c 2 output)
  separate_arguments(args)
  tdnsim_case(EpMtFeedbackCheck${name} EXIT 0 OUTPUT "${output}"
    ARGS ${args} --exe ${epmt_exe} --fullscreen --feedback --frames 5 --check)
endforeach()
tdnsim_case(EpMtFeedbackDroppedCopyFailsItsFrame EXIT 1
  OUTPUT "frame 2: draws GPU 0 [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\), 1 dropped\n.*tdnsim: --check: frame 2 differs at pixel"
  ARGS --gpus 2 --exe ${epmt_exe} --fullscreen --feedback --frames 5 --drop-copies 2:1 --check)
