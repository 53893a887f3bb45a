-- Wireshark dissector for DNP3 Tavrin's own dialect of DNP3 over TCP.
--
-- Its frames look like DNP3 but carry their own check octets (CRC-16/XMODEM over blocks of 16 octets
-- that begin at the control octet), their own transport header bits (first segment 0x80, final
-- segment 0x40), a 4-octet application header in requests too (function first, then control), and
-- their own object layouts; standard DNP3 dissectors therefore call every frame bad.
--
-- Load it with:   wireshark -X lua_script:dnp3_tavrin.lua   (or copy it to the personal plugins folder)
-- TCP port 20000 is decoded by default; another port through the preference "DNP3 Tavrin TCP port",
-- or with Decode As (tshark: -d tcp.port==PORT,dnp3tavrin).

local proto = Proto("dnp3tavrin", "DNP3 Tavrin")

local START1, START2 = 0x05, 0x64
local HEADER = 3            -- start octets and length
local BLOCK = 16
local CHECK = 2

local function_names = {
  [1] = "Read", [2] = "Write", [3] = "Select", [4] = "Operate", [5] = "Direct operate",
  [6] = "Direct operate no ack", [7] = "Freeze", [8] = "Freeze clear", [9] = "Freeze at time",
  [13] = "Cold restart", [14] = "Warm restart", [20] = "Enable unsolicited", [21] = "Disable unsolicited",
  [129] = "Response", [130] = "Unsolicited response",
}
-- The first indication octet's bits as this system's outstation sets them.
local iin1_names = {
  [0x02] = "Device restart", [0x10] = "Need time", [0x20] = "Class 1 events",
  [0x40] = "Class 2 events", [0x80] = "Class 3 events",
}

local f = {
  start = ProtoField.uint16("dnp3tavrin.start", "Start", base.HEX),
  len = ProtoField.uint8("dnp3tavrin.len", "Length", base.DEC),
  ctl = ProtoField.uint8("dnp3tavrin.ctl", "Control", base.HEX),
  ctl_dir = ProtoField.bool("dnp3tavrin.ctl.dir", "Direction (from master)", 8, nil, 0x80),
  ctl_prm = ProtoField.bool("dnp3tavrin.ctl.prm", "Primary", 8, nil, 0x40),
  ctl_fcb = ProtoField.bool("dnp3tavrin.ctl.fcb", "Frame count bit", 8, nil, 0x20),
  ctl_fcv = ProtoField.bool("dnp3tavrin.ctl.fcv", "Frame count valid", 8, nil, 0x10),
  ctl_func = ProtoField.uint8("dnp3tavrin.ctl.func", "Link function", base.DEC, nil, 0x0F),
  dst = ProtoField.uint16("dnp3tavrin.dst", "Destination", base.DEC),
  src = ProtoField.uint16("dnp3tavrin.src", "Source", base.DEC),
  crc = ProtoField.uint16("dnp3tavrin.crc", "Check", base.HEX),
  crc_ok = ProtoField.bool("dnp3tavrin.crc.ok", "Check matches"),
  link_reset = ProtoField.bytes("dnp3tavrin.link_reset", "Link reset"),
  link_status = ProtoField.bytes("dnp3tavrin.link_status", "Link status"),
  tr = ProtoField.uint8("dnp3tavrin.tr", "Transport", base.HEX),
  tr_fir = ProtoField.bool("dnp3tavrin.tr.fir", "First segment", 8, nil, 0x80),
  tr_fin = ProtoField.bool("dnp3tavrin.tr.fin", "Final segment", 8, nil, 0x40),
  tr_seq = ProtoField.uint8("dnp3tavrin.tr.seq", "Sequence", base.DEC, nil, 0x3F),
  al_func = ProtoField.uint8("dnp3tavrin.al.func", "Function", base.DEC, function_names),
  al_ctl = ProtoField.uint8("dnp3tavrin.al.ctl", "Application control", base.HEX),
  al_fir = ProtoField.bool("dnp3tavrin.al.fir", "First fragment", 8, nil, 0x80),
  al_fin = ProtoField.bool("dnp3tavrin.al.fin", "Final fragment", 8, nil, 0x40),
  al_con = ProtoField.bool("dnp3tavrin.al.con", "Confirm", 8, nil, 0x20),
  al_uns = ProtoField.bool("dnp3tavrin.al.uns", "Unsolicited", 8, nil, 0x10),
  al_seq = ProtoField.uint8("dnp3tavrin.al.seq", "Sequence", base.DEC, nil, 0x0F),
  al_iin1 = ProtoField.uint8("dnp3tavrin.al.iin1", "IIN1", base.HEX),
  al_iin2 = ProtoField.uint8("dnp3tavrin.al.iin2", "IIN2", base.HEX),
  al_iin_bit = ProtoField.string("dnp3tavrin.al.iin.bit", "Indication"),
  al_reserved = ProtoField.uint16("dnp3tavrin.al.reserved", "Reserved", base.HEX),
  obj = ProtoField.string("dnp3tavrin.al.obj", "Object"),
  obj_group = ProtoField.uint8("dnp3tavrin.al.obj.group", "Group", base.DEC),
  obj_var = ProtoField.uint8("dnp3tavrin.al.obj.var", "Variation", base.DEC),
  obj_qual = ProtoField.uint8("dnp3tavrin.al.obj.qual", "Qualifier", base.HEX),
  obj_start = ProtoField.uint16("dnp3tavrin.al.obj.start", "Start", base.DEC),
  obj_stop = ProtoField.uint16("dnp3tavrin.al.obj.stop", "Stop", base.DEC),
  obj_count = ProtoField.uint16("dnp3tavrin.al.obj.count", "Count", base.DEC),
  point = ProtoField.string("dnp3tavrin.al.point", "Point"),
  point_index = ProtoField.uint16("dnp3tavrin.al.point.index", "Index", base.DEC),
  point_value = ProtoField.double("dnp3tavrin.al.point.value", "Value"),
  fragment = ProtoField.bytes("dnp3tavrin.fragment", "Reassembled fragment"),
}
proto.fields = f

local e_bad_check = ProtoExpert.new("dnp3tavrin.crc.bad", "Check octets do not match", expert.group.CHECKSUM,
  expert.severity.ERROR)
local e_bad_start = ProtoExpert.new("dnp3tavrin.start.bad", "Not the start of a frame", expert.group.MALFORMED,
  expert.severity.ERROR)
proto.experts = { e_bad_check, e_bad_start }

proto.prefs.tcp_port = Pref.uint("DNP3 Tavrin TCP port", 20000, "TCP port decoded as DNP3 Tavrin")

-- CRC-16/XMODEM: polynomial 0x1021, most significant bit first, initial value 0, no final inversion.
local crc_table = {}
for i = 0, 255 do
  local crc = bit32.lshift(i, 8)
  for _ = 1, 8 do
    if bit32.band(crc, 0x8000) ~= 0 then
      crc = bit32.band(bit32.bxor(bit32.lshift(crc, 1), 0x1021), 0xFFFF)
    else
      crc = bit32.band(bit32.lshift(crc, 1), 0xFFFF)
    end
  end
  crc_table[i] = crc
end

local function crc16(tvb, offset, length)
  local crc = 0
  for i = offset, offset + length - 1 do
    local index = bit32.bxor(bit32.rshift(crc, 8), tvb(i, 1):uint())
    crc = bit32.band(bit32.bxor(bit32.lshift(crc, 8), crc_table[index]), 0xFFFF)
  end
  return crc
end

local function frame_size(length)
  return HEADER + length + CHECK * math.floor((length + BLOCK - 1) / BLOCK)
end

-- Octets per point after any index prefix, by group and variation.
local function point_size(g, v)
  if g == 12 and v == 1 then return 10 end
  if g == 41 and v == 3 then return 5 end
  if g == 50 and v == 1 then return 8 end
  if g == 52 and v == 1 then return 4 end
  if (g == 1 or g == 10) and v == 2 then return 1 end
  if g == 20 or g == 21 then
    if v == 1 or v == 5 then return 4 end
    if v == 2 or v == 6 then return 2 end
    return 0
  end
  if g == 30 then
    if v == 1 or v == 3 or v == 4 or v == 6 then return 4 end
    if v == 2 then return 2 end
    return 0
  end
  if g == 32 or g == 40 then
    if v == 1 or v == 3 then return 4 end
    if v == 2 then return 2 end
    if v == 4 then return 8 end
  end
  return 0
end

local function is_packed(g, v) return (g == 1 or g == 10) and v == 1 end

-- The value of a point as a number, and its text.
local function point_value(g, v, r)
  if (g == 1 or g == 10) and v == 2 then
    local on = bit32.band(r(0, 1):uint(), 0x01) ~= 0
    return on and 1 or 0, on and "On" or "Off"
  end
  if g == 20 or g == 21 then
    local n = (v == 2 or v == 6) and r(0, 2):le_uint() or r(0, 4):le_uint()
    return n, tostring(n)
  end
  if g == 30 then
    if v == 4 or v == 6 then local x = r(0, 4):le_float(); return x, tostring(x) end
    if v == 2 then local n = r(0, 2):le_int(); return n, tostring(n) end
    local n = r(0, 4):le_int(); return n, tostring(n)
  end
  if g == 32 or g == 40 then
    if v == 1 then local n = r(0, 4):le_int(); return n, tostring(n) end
    if v == 2 then local n = r(0, 2):le_int(); return n, tostring(n) end
    if v == 3 then local x = r(0, 4):le_float(); return x, tostring(x) end
    if v == 4 then local x = r(0, 8):le_float(); return x, tostring(x) end
  end
  if g == 41 and v == 3 then local x = r(0, 4):le_float(); return x, tostring(x) end
  if g == 12 and v == 1 then
    local code = r(0, 1):uint()
    local on = bit32.band(code, 0x03) == 0x01
    return on and 1 or 0, string.format("code 0x%02X (%s), count %d, on %d ms, off %d ms", code,
      on and "on" or "off", r(1, 1):uint(), r(2, 4):le_uint(), r(6, 4):le_uint())
  end
  if g == 50 and v == 1 then local ms = r(0, 8):le_uint64(); return ms:tonumber(), tostring(ms) .. " ms" end
  if g == 52 and v == 1 then local n = r(0, 4):le_uint(); return n, tostring(n) .. " ms" end
  return nil, tostring(r:bytes())
end

local function dissect_application(tvb, tree)
  local n = tvb:len()
  local app = tree:add(proto, tvb(), "Application")
  if n < 4 then
    app:append_text(" (too short)")
    return string.format("Fragment of %d octets, too short for a header", n)
  end
  local func = tvb(0, 1):uint()
  app:add(f.al_func, tvb(0, 1))
  local ctl = app:add(f.al_ctl, tvb(1, 1))
  ctl:add(f.al_fir, tvb(1, 1)); ctl:add(f.al_fin, tvb(1, 1)); ctl:add(f.al_con, tvb(1, 1))
  ctl:add(f.al_uns, tvb(1, 1)); ctl:add(f.al_seq, tvb(1, 1))
  local seq = bit32.band(tvb(1, 1):uint(), 0x0F)
  local summary = string.format("%s seq %d", function_names[func] or string.format("Function 0x%02X", func), seq)
  if func == 129 or func == 130 then
    local iin1 = tvb(2, 1):uint()
    local it = app:add(f.al_iin1, tvb(2, 1))
    for bit, name in pairs(iin1_names) do
      if bit32.band(iin1, bit) ~= 0 then it:add(f.al_iin_bit, tvb(2, 1), name) end
    end
    app:add(f.al_iin2, tvb(3, 1))
    summary = summary .. string.format(", IIN 0x%02X", iin1)
    if tvb(3, 1):uint() ~= 0 then summary = summary .. string.format(" 0x%02X", tvb(3, 1):uint()) end
  else
    app:add_le(f.al_reserved, tvb(2, 2))
  end

  local p = 4
  while p + 3 <= n do
    local g, v, q = tvb(p, 1):uint(), tvb(p + 1, 1):uint(), tvb(p + 2, 1):uint()
    local start, stop, count, hsize, prefix = 0, nil, 0, 0, 0
    if q == 0x00 and p + 5 <= n then
      start, stop, hsize = tvb(p + 3, 1):uint(), tvb(p + 4, 1):uint(), 5
    elseif q == 0x01 and p + 7 <= n then
      start, stop, hsize = tvb(p + 3, 2):le_uint(), tvb(p + 5, 2):le_uint(), 7
    elseif (q == 0x07 or q == 0x17) and p + 4 <= n then
      count, hsize, prefix = tvb(p + 3, 1):uint(), 4, (q == 0x17) and 1 or 0
    elseif q == 0x28 and p + 5 <= n then
      count, hsize, prefix = tvb(p + 3, 2):le_uint(), 5, 2
    else
      app:add(proto, tvb(p), "Unsupported object header")
      summary = summary .. string.format(", qualifier 0x%02X?", q)
      break
    end
    if stop ~= nil then count = bit32.band(stop - start + 1, 0xFFFF) end
    local d = p + hsize
    local size = point_size(g, v)
    local length = is_packed(g, v) and math.floor((count + 7) / 8) or (size + prefix) * count
    if length > n - d then length = n - d end
    local item = string.format("g%dv%d", g, v)
    local indices = {}
    local obj = app:add(f.obj, tvb(p, hsize + length), item)
    obj:add(f.obj_group, tvb(p, 1)); obj:add(f.obj_var, tvb(p + 1, 1)); obj:add(f.obj_qual, tvb(p + 2, 1))
    if stop ~= nil then
      local w = (hsize - 3) / 2
      if w == 1 then obj:add(f.obj_start, tvb(p + 3, 1)); obj:add(f.obj_stop, tvb(p + 4, 1))
      else obj:add_le(f.obj_start, tvb(p + 3, 2)); obj:add_le(f.obj_stop, tvb(p + 5, 2)) end
    elseif hsize == 4 then obj:add(f.obj_count, tvb(p + 3, 1))
    else obj:add_le(f.obj_count, tvb(p + 3, 2)) end
    for j = 0, count - 1 do
      local at, octets, index = 0, 0, bit32.band(start + j, 0xFFFF)
      if is_packed(g, v) then
        at, octets = d + math.floor(j / 8), 1
        if at >= d + length then break end
        local on = bit32.band(bit32.rshift(tvb(at, 1):uint(), j % 8), 1)
        local pt = obj:add(f.point, tvb(at, 1), string.format("%d: %s", index, on == 1 and "On" or "Off"))
        pt:add(f.point_index, tvb(at, 1), index)
        pt:add(f.point_value, tvb(at, 1), on)
      else
        at, octets = d + j * (size + prefix), size + prefix
        if octets == 0 or at + octets > d + length then break end
        if prefix == 1 then index = tvb(at, 1):uint() elseif prefix == 2 then index = tvb(at, 2):le_uint() end
        local number, text = point_value(g, v, tvb(at + prefix, size))
        local pt = obj:add(f.point, tvb(at, octets), string.format("%d: %s", index, text))
        pt:add(f.point_index, prefix > 0 and tvb(at, prefix) or tvb(at + prefix, size), index)
        if number ~= nil then pt:add(f.point_value, tvb(at + prefix, size), number) end
        if prefix > 0 then indices[#indices + 1] = tostring(index) end
      end
    end
    if g == 60 and prefix == 0 and v >= 1 and v <= 4 then
      item = string.format("class %d", v - 1)
    elseif prefix > 0 then
      item = item .. " [" .. table.concat(indices, ", ") .. "]"
    elseif stop ~= nil then
      item = item .. ((start == stop) and string.format(" %d", start) or string.format(" %d-%d", start, stop))
    else
      item = item .. string.format(" count %d", count)
    end
    obj:set_text("Object: " .. item)
    summary = summary .. ", " .. item
    p = d + length
  end
  return summary
end

-- Fragments being collected, per direction of each conversation; and, for frames that complete
-- one, the fragment, so a second pass finds it again.
local collecting = {}
local completed = {}

function proto.init()
  collecting = {}
  completed = {}
end

local function dissect_frame(tvb, pinfo, tree, index)
  local size = tvb:len()
  local item = tree:add(proto, tvb(), "DNP3 Tavrin frame")
  local link = item:add(proto, tvb(), "Link")
  link:add(f.start, tvb(0, 2))
  local length = tvb(2, 1):uint()
  link:add(f.len, tvb(2, 1))

  -- The user data as a byte array without its check octets, and every check shown.
  local body = ByteArray.new()
  local p = HEADER
  local all_ok = true
  local checks = {}
  while size > p + CHECK do
    local n = math.min(BLOCK, size - p - CHECK)
    local expected = crc16(tvb, p, n)
    local got = tvb(p + n, 2):le_uint()
    body:append(tvb(p, n):bytes())
    checks[#checks + 1] = { p + n, got == expected, expected }
    if got ~= expected then all_ok = false end
    p = p + n + CHECK
  end
  if length >= 5 and body:len() >= 5 then
    local ctl = link:add(f.ctl, tvb(3, 1))
    ctl:add(f.ctl_dir, tvb(3, 1)); ctl:add(f.ctl_prm, tvb(3, 1)); ctl:add(f.ctl_fcb, tvb(3, 1))
    ctl:add(f.ctl_fcv, tvb(3, 1)); ctl:add(f.ctl_func, tvb(3, 1))
    link:add_le(f.dst, tvb(4, 2))
    link:add_le(f.src, tvb(6, 2))
  end
  for i, c in ipairs(checks) do
    local ct = link:add_le(f.crc, tvb(c[1], 2))
    ct:append_text(i == 1 and " (header block)" or string.format(" (block %d)", i - 1))
    ct:add(f.crc_ok, tvb(c[1], 2), c[2])
    if not c[2] then ct:add_proto_expert_info(e_bad_check, string.format("Check octets do not match: expected 0x%04X", c[3])) end
  end
  local src, dst = tvb(6, 2):le_uint(), tvb(4, 2):le_uint()
  if not all_ok then return "Bad frame: check octets do not match" end
  if length < 5 or body:len() < length then return "Bad frame: truncated" end

  local data_len = length - 5
  local dir = bit32.band(tvb(3, 1):uint(), 0x80) ~= 0
  local route = string.format("%d -> %d", src, dst)
  local data = body:subset(5, data_len > 0 and data_len or 0)
  if data_len == 2 and data:get_index(0) == 0xC0 and data:get_index(1) == 0x01 and dir then
    link:add(f.link_reset, tvb(8, 2))
    return string.format("Link reset (FC %d), %s", bit32.band(tvb(3, 1):uint(), 0x0F), route)
  end
  if data_len == 2 and data:get_index(0) == 0x0B and data:get_index(1) == 0x00 and not dir then
    link:add(f.link_status, tvb(8, 2))
    return "Link status, " .. route
  end
  if data_len == 0 then return "Link frame without data, " .. route end

  local th = data:get_index(0)
  local tr = item:add(f.tr, tvb(8, 1))
  tr:add(f.tr_fir, tvb(8, 1)); tr:add(f.tr_fin, tvb(8, 1)); tr:add(f.tr_seq, tvb(8, 1))
  local fir, fin, seq = bit32.band(th, 0x80) ~= 0, bit32.band(th, 0x40) ~= 0, bit32.band(th, 0x3F)

  local key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  local done_key = pinfo.number .. ":" .. index
  local fragment = completed[done_key]
  if not pinfo.visited then
    local state = collecting[key]
    if fir then
      state = { bytes = ByteArray.new(), expected = seq, count = 0 }
      collecting[key] = state
    elseif state == nil or state.expected ~= seq then
      collecting[key] = nil
      return string.format("Segment out of turn (seq %d), discarded", seq)
    end
    if data_len > 1 then state.bytes:append(data:subset(1, data_len - 1)) end
    state.expected = bit32.band(state.expected + 1, 0x3F)
    state.count = state.count + 1
    if fin then
      completed[done_key] = state.bytes
      fragment = state.bytes
      collecting[key] = nil
    else
      completed[done_key] = state.count
    end
    fragment = completed[done_key]
  end
  if fragment == nil or type(fragment) == "number" then
    return string.format("Segment %d of fragment (seq %d)", type(fragment) == "number" and fragment or 0, seq)
  end
  local app_tvb = fragment:tvb("Application fragment")
  return dissect_application(app_tvb, item)
end

function proto.dissector(tvb, pinfo, tree)
  local total = tvb:len()
  local offset = 0
  local summaries = {}
  local index = 0
  while offset < total do
    local rest = total - offset
    if rest < HEADER then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    if tvb(offset, 1):uint() ~= START1 or tvb(offset + 1, 1):uint() ~= START2 then
      local item = tree:add(proto, tvb(offset), "DNP3 Tavrin: not a frame")
      item:add_proto_expert_info(e_bad_start)
      summaries[#summaries + 1] = "Bad frame: invalid start octets"
      offset = total
      break
    end
    local size = frame_size(tvb(offset + 2, 1):uint())
    if rest < size then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = size - rest
      break
    end
    index = index + 1
    summaries[#summaries + 1] = dissect_frame(tvb(offset, size):tvb(), pinfo, tree, index)
    offset = offset + size
  end
  if #summaries > 0 then
    pinfo.cols.protocol = "DNP3 Tavrin"
    pinfo.cols.info = table.concat(summaries, "; ")
  end
  return offset
end

local tcp_table = DissectorTable.get("tcp.port")
tcp_table:add_for_decode_as(proto)
local registered_port = proto.prefs.tcp_port
tcp_table:add(registered_port, proto)

function proto.prefs_changed()
  if registered_port ~= proto.prefs.tcp_port then
    tcp_table:remove(registered_port, proto)
    registered_port = proto.prefs.tcp_port
    tcp_table:add(registered_port, proto)
  end
end
