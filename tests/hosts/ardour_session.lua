-- Run by ardour7-lua from ardour.sh: a new 44.1 kHz session on the dummy backend with one stereo track
-- carrying the plugin (its gain set), and a take recorded from silence, whose fades are turned off.
-- Prints the take's position and length and its source files, left then right, for ardour.sh to
-- replace with the input (headless Lua has no file import).
--
--   ardour7-lua ardour_session.lua session-dir name seconds lv2|ladspa plugin-id gain
local dir, name, seconds, kind, id, gain = arg[1], arg[2], tonumber(arg[3]), arg[4], arg[5], tonumber(arg[6])
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Silence")
AudioEngine:set_sample_rate(44100)
AudioEngine:start(false)
local s = create_session(dir, name, 44100)
assert(s, "no session")
local t = s:new_audio_track(2, 2, nil, 1, "take", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal,
                            true):front()
local plugin_type = kind == "lv2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.LADSPA
local p = ARDOUR.LuaAPI.new_plugin(s, id, plugin_type, "")
assert(not p:isnil(), "no plugin " .. id)
assert(t:add_processor_by_index(p, 0, nil, true) == 0, "the plugin was not added")
assert(ARDOUR.LuaAPI.set_processor_param(p, 0, gain), "the gain was not set")
t:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
s:maybe_enable_record(false)
s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(500000)
for r in t:playlist():region_list():iter() do
  local ar = r:to_audioregion()
  ar:set_fade_in_active(false)
  ar:set_fade_out_active(false)
  print("region " .. r:position():samples() .. " " .. r:length():samples())
  for i = 0, ar:n_channels() - 1 do print("source " .. r:source(i):to_filesource():path()) end
end
s:save_state("", false, false, false, false, false)
close_session()
quit()
