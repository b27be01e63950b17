# The full-screen AFR frame on a pair by each way of reaching the display, with the GPUs'
# worker threads and without: the display query answering the hardware link (DVO: the render
# GPU shows its own frame), the transfer engine with its extra call (QDMA: the same, the
# engine handles made and released), and the direct software copy (intermediate copies
# refused by word 117: every frame copied to GPU 0 and shown there). Every frame equal to the
# one-GPU pass-through's.
set(transfer_pair "kind = 2\ncount = 2\nlinkKind = 1\n")
foreach(g 0 1)
  string(APPEND transfer_pair "gpu${g}.family = 141\ngpu${g}.revision = 20\ngpu${g}.deviceId = 0x7340\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/dvo-pair.txt "${transfer_pair}displayCaps = 1\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qdma-pair.txt "${transfer_pair}displayCaps = 6\nengineFigure = 5\nengineArgument = 7\n")
set(shown_by_render "frame 0: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\nframe 1: draws GPU 1 [0-9]+, shown on GPU 1[^\n]*\nframe 2: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\n")
set(shown_on_0 "frame 0: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\nframe 1: draws GPU 1 [0-9]+, shown on GPU 0[^\n]*\nframe 2: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\n")
set(afr_transfer_cases
  "Dvo\;${shown_by_render}\;--topology ${CMAKE_CURRENT_BINARY_DIR}/dvo-pair.txt"
  "Qdma\;${shown_by_render}\;--topology ${CMAKE_CURRENT_BINARY_DIR}/qdma-pair.txt"
  "DirectSw\;${shown_on_0}\;--gpus 2 --set CopyEngineNeedWord117=0")
foreach(c ${afr_transfer_cases})
  list(GET c 0 name)
  list(GET c 1 frames)
  list(GET c 2 args)
  separate_arguments(args)
  foreach(workers Workers NoWorkers)
    set(extra "")
    if(workers STREQUAL "NoWorkers")
      set(extra --set GpuMtWorkerCount=0)
    endif()
    tdnsim_case(AfrTransfer${name}${workers}CheckOn2Gpus EXIT 0
      OUTPUT "${frames}check: 3 frames equal to the one-GPU pass-through's\n"
      ARGS ${args} ${extra} --exe TslGame.exe --set EpMtEnable=0 --fullscreen --check)
  endforeach()
endforeach()

# The same ways with the feedback form of the scene, whose frames read what other GPUs drew in
# earlier frames: DVO and QDMA on a pair with and without the GPUs' workers, the direct software
# copy on 2, 3 and 4 GPUs; every frame equal to the one-GPU pass-through's.
set(afr_transfer_feedback_cases
  "Dvo\;--topology ${CMAKE_CURRENT_BINARY_DIR}/dvo-pair.txt"
  "DvoNoWorkers\;--topology ${CMAKE_CURRENT_BINARY_DIR}/dvo-pair.txt --set GpuMtWorkerCount=0"
  "Qdma\;--topology ${CMAKE_CURRENT_BINARY_DIR}/qdma-pair.txt"
  "QdmaNoWorkers\;--topology ${CMAKE_CURRENT_BINARY_DIR}/qdma-pair.txt --set GpuMtWorkerCount=0"
  "DirectSwOn2Gpus\;--gpus 2 --set CopyEngineNeedWord117=0"
  "DirectSwOn3Gpus\;--gpus 3 --set CopyEngineNeedWord117=0"
  "DirectSwOn4Gpus\;--gpus 4 --set CopyEngineNeedWord117=0")
foreach(c ${afr_transfer_feedback_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  separate_arguments(args)
  tdnsim_case(AfrTransferFeedback${name} EXIT 0
    OUTPUT "frame 4: draws GPU [0-9] [0-9]+, shown on GPU [0-9][^\n]*\ncheck: 5 frames equal to the one-GPU pass-through's\n"
    ARGS ${args} --exe TslGame.exe --set EpMtEnable=0 --fullscreen --feedback --frames 5 --check)
endforeach()

# Windowed AFR on a pair of the maker's GPUs whose kernel driver has interface 0x2200, with
# windowed AFR allowed: the frames alternate and each is shown on GPU 0 equal to the one-GPU
# frame, for the plain class and the fence-sync class alike.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windowed-2200-pair.txt "${transfer_pair}flags = 0x200\ninterfaceVersion = 0x2200\n")
set(windowed_2200_runs "FenceSyncB\;TslGame.exe" "Plain\;AFR-FriendlyD3D.exe")
foreach(run ${windowed_2200_runs})
  list(GET run 0 name)
  list(GET run 1 exe)
  tdnsim_case(AfrWindowedCheck${name}On2200Pair EXIT 0
    OUTPUT "frame 1: draws GPU 1 [0-9]+, shown on GPU 0[^\n]*\nframe 2: draws GPU 0 [0-9]+, shown on GPU 0[^\n]*\ncheck: 3 frames equal to the one-GPU pass-through's\n"
    ARGS --topology ${CMAKE_CURRENT_BINARY_DIR}/windowed-2200-pair.txt --exe ${exe} --set EpMtEnable=0 --set AfrCompatBit2Mode=0 --check)
endforeach()
