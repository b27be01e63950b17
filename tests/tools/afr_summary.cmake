# The AFR policy of a multi-GPU run as tdnsim prints it: the class the application gets, the
# start GPU, extra frames, frame slots and cycle, and the compatibility bits by name.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/afr-2200-pair.txt "kind = 2\ncount = 2\nlinkKind = 1\nflags = 0x200\ninterfaceVersion = 0x2200\n")
set(afr_summary_cases
  "PlainClassOnAPair\;--gpus 2\;afr: class AfrPolicy, start GPU 0, extra frames 0, frame slots 2, cycle 2: GPU 0.0 GPU 1.0, compatibility bits 0x006 UpdateOthersEverywhere NoWindowedAfr\n"
  "ProfileClass\;--gpus 2 --exe TslGame.exe\;afr: class AfrPolicyFenceSyncB, start GPU 0,"
  "StartGpuAsked\;--gpus 2 --set AfrInitWord95=1\;afr: class AfrPolicy, start GPU 1, extra frames 0, frame slots 2, cycle 2:"
  "StartGpuPastTheGroup\;--gpus 3 --set HighPerfGpu=7\;afr: class AfrPolicy, start GPU 0, extra frames 0, frame slots 3, cycle 3: GPU 0.0 GPU 1.0 GPU 2.0,"
  "ExtraFrameAsked\;--gpus 2 --set AfrInitWord94=2\;, extra frames 1, frame slots 2, cycle 3: GPU 0.0 GPU 0.1 GPU 1.0,"
  "FourGpusKeepFourSlots\;--gpus 4 --set AfrInitWord94=3\;, extra frames 0, frame slots 4, cycle 4: GPU 0.0 GPU 1.0 GPU 2.0 GPU 3.0,"
  "CompatibilityBitSet\;--gpus 2 --set AfrCompatBit6Mode=2\;compatibility bits 0x046 UpdateOthersEverywhere NoWindowedAfr WorkReturnsToCurrent\n"
  "WindowedBitForcedBelowKernel2200\;--gpus 2 --set AfrCompatBit2Mode=0\;compatibility bits 0x006 UpdateOthersEverywhere NoWindowedAfr\n"
  "WindowedBitClearedFromKernel2200\;--topology ${CMAKE_CURRENT_BINARY_DIR}/afr-2200-pair.txt --set AfrCompatBit2Mode=0\;compatibility bits 0x002 UpdateOthersEverywhere\n")
foreach(c ${afr_summary_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  list(GET c 2 output)
  separate_arguments(args)
  tdnsim_case(AfrSummary${name} EXIT 0 OUTPUT "${output}"
    ARGS --exe AFR-FriendlyD3D.exe ${args} --set EpMtEnable=0 --frames 1 --scene basic)
endforeach()
# The pass-through device has no AFR policy to print.
tdnsim_case(AfrSummaryAbsentOnOneGpu EXIT 0 OUTPUT "resources/copies per GPU: GPU 0 [0-9/]+\nwrote "
  ARGS --exe AFR-FriendlyD3D.exe --frames 1 --scene basic)

# Full screen: the back buffer a primary, presented by flips. AFR on a pair and on four GPUs:
# the frames drawn by the GPUs in turn, every frame shown on GPU 0 and equal to the one-GPU
# pass-through's.
foreach(n 2 4)
  if(n EQUAL 2)
    set(third 0)
  else()
    set(third 2)
  endif()
  tdnsim_case(AfrFullscreenCheckOn${n}Gpus EXIT 0
    OUTPUT "afr: class AfrPolicyFenceSyncB, start GPU 0, extra frames 0, frame slots ${n},.*frame 0: draws GPU 0 [0-9]+, shown on GPU 0\nframe 1: draws GPU 1 [0-9]+, shown on GPU 0\nframe 2: draws GPU ${third} [0-9]+, shown on GPU 0\ncheck: 3 frames equal to the one-GPU pass-through's\n"
    ARGS --gpus ${n} --exe TslGame.exe --set EpMtEnable=0 --fullscreen --check)
endforeach()
# The full-screen scene on one GPU writes the windowed scene's picture.
add_test(NAME tdnsim.FullscreenOnOneGpuWritesTheWindowedPicture
  COMMAND sh -c "$<TARGET_FILE:tdnsim> --fullscreen --out ${CMAKE_CURRENT_BINARY_DIR}/fullscreen.png && $<TARGET_FILE:tdnsim> --out ${CMAKE_CURRENT_BINARY_DIR}/windowed.png >/dev/null && cmp ${CMAKE_CURRENT_BINARY_DIR}/fullscreen.png ${CMAKE_CURRENT_BINARY_DIR}/windowed.png && echo pictures equal")
set_tests_properties(tdnsim.FullscreenOnOneGpuWritesTheWindowedPicture PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "frames: 3 of 3.*wrote .*fullscreen.png \\(256x192\\)\npictures equal" FAIL_REGULAR_EXPRESSION "Sanitizer|runtime error")
