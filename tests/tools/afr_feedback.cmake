# The feedback form of the full-screen scene under AFR: a texture drawn in frame 0 only and
# sampled every frame, and two textures each drawn from the other's previous contents, so that
# every frame needs what other GPUs drew. On 2, 3 and 4 GPUs, on an asymmetric pair with an extra
# frame, each also on the 10.1 interface (the profile's GpuMt workers): every frame equal to the
# one-GPU pass-through's, drawn by the GPUs in turn.
set(asym "kind = 2\ncount = 2\nlinkKind = 1\ngpu1.family = 141\ngpu1.revision = 20\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/asymmetric-afr-pair.txt "${asym}")
set(frame_line ", shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\)\n")
set(feedback_cases
  "TwoGpus\;--gpus 2\;frame 1: draws GPU 1 [0-9]+${frame_line}frame 2: draws GPU 0 [0-9]+${frame_line}frame 3: draws GPU 1 [0-9]+${frame_line}frame 4: draws GPU 0"
  "ThreeGpus\;--gpus 3\;frame 1: draws GPU 1 [0-9]+${frame_line}frame 2: draws GPU 2 [0-9]+${frame_line}frame 3: draws GPU 0 [0-9]+${frame_line}frame 4: draws GPU 1"
  "FourGpus\;--gpus 4\;frame 1: draws GPU 1 [0-9]+${frame_line}frame 2: draws GPU 2 [0-9]+${frame_line}frame 3: draws GPU 3 [0-9]+${frame_line}frame 4: draws GPU 0"
  "AsymmetricPairWithAnExtraFrame\;--topology ${CMAKE_CURRENT_BINARY_DIR}/asymmetric-afr-pair.txt --set AfrInitWord94=2\;extra frames 1, frame slots 2, cycle 3:.*frame 1: draws GPU 1 [0-9]+${frame_line}frame 2: draws GPU 1 [0-9]+${frame_line}frame 3: draws GPU 0 [0-9]+${frame_line}frame 4: draws GPU 1")
foreach(c ${feedback_cases})
  list(GET c 0 name)
  list(GET c 1 args)
  list(GET c 2 output)
  separate_arguments(args)
  foreach(ddi 11.0 10.1)
    tdnsim_case(AfrFeedbackCheck${name}Ddi${ddi} EXIT 0 OUTPUT "${output}.*check: 5 frames equal to the one-GPU pass-through's\n"
      ARGS ${args} --ddi ${ddi} --exe TslGame.exe --set EpMtEnable=0 --fullscreen --feedback --frames 5 --check)
  endforeach()
endforeach()

# A copy between GPUs dropped on its way (yet answered as made): the check fails at the frame
# that read what it should have brought, and the frame's line counts the drop.
set(drop_cases
  "OnTwoGpus\;2\;2:1\;2\;0"
  "OnFourGpus\;4\;3:1\;3\;3")
foreach(c ${drop_cases})
  list(GET c 0 name)
  list(GET c 1 gpus)
  list(GET c 2 drop)
  list(GET c 3 frame)
  list(GET c 4 render)
  tdnsim_case(AfrFeedbackDroppedCopy${name} EXIT 1
    OUTPUT "frame ${frame}: draws GPU ${render} [0-9]+, shown on GPU 0, copies [0-9]+ \\([0-9]+ bytes\\), 1 dropped\n.*tdnsim: --check: frame ${frame} differs at pixel"
    ARGS --gpus ${gpus} --exe TslGame.exe --set EpMtEnable=0 --fullscreen --feedback --frames 5 --drop-copies ${drop} --check)
endforeach()
# A drop that no copy met is an error; malformed drops are refused.
tdnsim_case(DropCopiesThatNoCopyMetIsAnError EXIT 2
  OUTPUT "tdnsim: --drop-copies asked for 1 copies between GPUs; the run made 0 after the frames named\n"
  ARGS --frames 2 --drop-copies 1)
set(drop_refusals
  "ZeroCount\;--drop-copies 1:0\;--drop-copies takes FRAME\\[:COUNT\\] with rising frames"
  "NotANumber\;--drop-copies one\;--drop-copies takes FRAME\\[:COUNT\\] with rising frames"
  "FramesNotRising\;--drop-copies 2 --drop-copies 1\;--drop-copies takes FRAME\\[:COUNT\\] with rising frames"
  "PastTheLastFrame\;--drop-copies 3\;--drop-copies names a frame past the last")
foreach(c ${drop_refusals})
  list(GET c 0 name)
  list(GET c 1 args)
  list(GET c 2 output)
  separate_arguments(args)
  tdnsim_case(DropCopiesRefuses${name} EXIT 2 OUTPUT "${output}" ARGS --frames 3 ${args})
endforeach()

# --frame-csv on four GPUs at a cost per draw: a row per presented frame, the render GPUs in turn,
# each shown on GPU 0, the present times rising and each render GPU busy; two runs of the scene
# without queries (whose polls the module may answer from the GPUs' progress) write the same
# figures (simulated time).
set(csv ${CMAKE_CURRENT_BINARY_DIR}/frames4)
add_test(NAME tdnsim.FrameCsvOnFourGpusNamesTheRenderGpusInTurn
  COMMAND sh -c "for run in 1 2; do $<TARGET_FILE:tdnsim> --gpus 4 --frames 5 --exe TslGame.exe --set EpMtEnable=0 --fullscreen --feedback --scene basic --gpu-cost Draw=300,Present=50 --frame-csv ${csv}-$run.csv --out ${csv}.png >/dev/null || exit 1; done; head -1 ${csv}-1.csv; awk -F, 'NR > 1 { r = r \" \" $2; d = d \" \" $3; if ($4 <= t) back = 1; t = $4; if ($6 <= 0) idle = 1 } END { print \"render\" r \", display\" d \", \" (back ? \"times go back\" : \"times rise\") \", \" (idle ? \"a GPU idle\" : \"every GPU busy\") }' ${csv}-1.csv; cmp ${csv}-1.csv ${csv}-2.csv && echo same figures")
set_tests_properties(tdnsim.FrameCsvOnFourGpusNamesTheRenderGpusInTurn PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "^Frame,RenderGpu,DisplayGpu,TimeInSeconds,MsBetweenPresents,MsGPUBusy\nrender 0 1 2 3 0, display 0 0 0 0 0, times rise, every GPU busy\nsame figures\n$")
tdnsim_case(FrameCsvNeedsAFileName EXIT 2 OUTPUT "--frame-csv needs a file name" ARGS --frame-csv "''")
