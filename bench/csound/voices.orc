; The benchmark's network for Csound: one instance of instr 1 per sine voice, each a 128-entry
; linearly interpolated sine table, a triangular envelope evaluated every 16 samples and restarted
; at its cluster's period, panned and summed into the two output channels, which Csound clips in
; its conversion to 16 bits. Samples are on the scale +-32768, 44100 per second, 128 per control
; period. (Global audio buses are not used: from an instrument with its own shorter control
; period they are not written sample-aligned.)
sr = 44100
ksmps = 128
nchnls = 2
0dbfs = 32768
seed 1

giSine ftgen 0, 0, 128, 10, 1

; p4 Hz, p5 share sent left, p6 note period in 16-sample evaluations, p7 and p8 the level's rise
; and fall per evaluation, p9 amplitude, p10 the +- Hz by which each new note moves the pitch
instr 1
  setksmps 16
  kfreq init p4
  kcount init 0
  klevel init 0
  kstage init 0
  if kcount == 0 then
    kstage = 0
    klevel = 0
    kfreq = kfreq + random:k(-p10, p10)
    reinit note
  endif
  if kstage == 0 then
    kstage = 1
  elseif kstage == 1 then
    klevel = klevel + p7
    if klevel >= 1 then
      klevel = 1
      kstage = 2
    endif
  elseif kstage == 2 then
    klevel = klevel - p8
    if klevel <= 0 then
      klevel = 0
      kstage = 3
    endif
  endif
  kcount = kcount + 1
  if kcount >= p6 then
    kcount = 0
  endif
note:
  asig oscili klevel * p9, kfreq, giSine
  rireturn
  outs asig * p5, asig * (1 - p5)
endin
