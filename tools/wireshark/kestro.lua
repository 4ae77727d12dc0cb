-- Wireshark dissector for Kestro captures (pcapng files written by the library).
--
-- Link type 147 (USER0) carries one unit per packet: on a generator interface an ASCII
-- command or generator message (text, ETX, checksum), a data-bag frame (0x01, index,
-- length, payload, checksum), ACK, NAK or "E" and the byte it swallows; on the service
-- console's interface its command headers, parameter frames, download blocks and
-- control bytes. Link type 227 (SocketCAN) is dissected by Wireshark's CAN dissector;
-- the frames of identifiers 0x550 (to the generator) and 8 (from it) are joined into
-- the same units here.
--
-- Load it with `tshark -X lua_script:kestro.lua` or copy it into Wireshark's plugin
-- folder.

local kestro = Proto("kestro", "Kestro generator link")
local console = Proto("kestro_console", "Kestro service console")

-- Items: name, unit, divisor (the wire value over the divisor is the value in the unit).
local items = {
    KV = {"radiography kV", "kV", 1}, MA = {"radiography mA", "mA", 10},
    MS = {"radiography time", "ms", 10}, MX = {"radiography mAs", "mAs", 10},
    ER = {"error"}, EL = {"error log (warning)"}, ST = {"generator state"}, RE = {"reset"},
    WS = {"receptor"}, WSA = {"receptor (all)"}, BU = {"bucky"}, TO = {"tomography"},
    FO = {"focus"}, ET = {"technique"}, PR = {"prepare"}, XR = {"exposure"},
    FI = {"AEC field"}, FS = {"AEC film"}, FN = {"AEC density"},
    AP = {"post-exposure mAs", "mAs", 10}, AT = {"post-exposure time", "ms", 10},
    HE = {"anode heat", "%", 1}, HO = {"anode heat over limit"}, CA = {"calibration mode"},
    TB = {"calibration tube"}, MC = {"calibration mA", "mA", 10}, FC = {"calibration filament"},
    KW = {"generator power", "kW", 1}, TR = {"TR state"}, GC = {"generator configuration"},
    HH = {"housing heat", "%", 1}, GM = {"program mode"},
    FLK = {"fluoroscopy kV", "kV", 1}, FLM = {"fluoroscopy mA", "mA", 10},
    FLI = {"fluoroscopy integrating timer"}, FLT = {"fluoroscopy accumulated timer"},
    FLS = {"fluoroscopy pulse rate", "pps", 10}, FLF = {"fluoroscopy mode"},
    FLP = {"fluoroscopy prepare"}, FLX = {"fluoroscopy exposure"}, FLA = {"fluoroscopy ABS"},
    FLZ = {"fluoroscopy magnification"}, FLR = {"fluoroscopy timer reset"}, FLD = {"fluoroscopy dose"},
    TU = {"current tube"}, RR = {"refresh radiography"}, RS = {"refresh system"},
    RF = {"refresh fluoroscopy"}, SA = {"parameter block"}, SPABS = {"ABS kV"},
    VE = {"CPU version"}, RPS = {"radiography pulse rate"}, RPT = {"radiography pulse time"},
    HMA = {"HMA"}, FPP = {"fluoroscopy FPP"}, AET = {"AEC exposure time"},
    SEC = {"serial exposure count"}, LCC = {"LCC"}, FDR = {"fluoroscopy dose rate"},
}

-- Data packets by wire index.
local packets = {
    [1] = "Generator time", [2] = "Error log", [3] = "Statistics", [4] = "Tube select",
    [5] = "Generator limits", [6] = "Auxiliary setup", [7] = "Auxiliary IO", [8] = "AEC setup",
    [9] = "AEC RLF", [10] = "AEC density", [11] = "Fluoroscopy setup", [12] = "Version",
    [13] = "ABS curve", [14] = "ABS kV break", [15] = "Tube kW limit", [16] = "Cable and tank",
    [17] = "Tube calibration", [18] = "Generator info", [19] = "Load calibration curve",
    [20] = "Load calibration break", [21] = "kW-ms table", [22] = "Compatibility info",
    [23] = "AEC channel film", [24] = "Function configuration", [25] = "Dynamic filament",
}

local f = kestro.fields
f.direction = ProtoField.string("kestro.direction", "Direction")
f.unit = ProtoField.string("kestro.unit", "Unit")
f.text = ProtoField.string("kestro.text", "Text")
f.item = ProtoField.string("kestro.item", "Item")
f.item_name = ProtoField.string("kestro.item_name", "Item name")
f.value = ProtoField.int32("kestro.value", "Value (wire)")
f.value_text = ProtoField.string("kestro.value_text", "Value")
f.checksum = ProtoField.uint8("kestro.checksum", "Checksum", base.HEX)
f.checksum_status = ProtoField.string("kestro.checksum_status", "Checksum status")
f.bag_index = ProtoField.uint8("kestro.bag.index", "Data-bag index")
f.bag_packet = ProtoField.string("kestro.bag.packet", "Data packet")
f.bag_length = ProtoField.uint16("kestro.bag.length", "Data-bag length")
f.bag_data = ProtoField.bytes("kestro.bag.data", "Data-bag data")
f.frames = ProtoField.string("kestro.frames", "Reassembled from CAN frames")

local cf = console.fields
cf.direction = ProtoField.string("kestro_console.direction", "Direction")
cf.kind = ProtoField.string("kestro_console.kind", "Unit")
cf.code = ProtoField.uint8("kestro_console.header_code", "Header code", base.HEX)
cf.param = ProtoField.uint8("kestro_console.parameter", "Parameter")
cf.block_length = ProtoField.uint16("kestro_console.block.length", "Block data bytes")
cf.checksum = ProtoField.uint8("kestro_console.checksum", "Block checksum", base.HEX)
cf.control = ProtoField.string("kestro_console.control", "Control byte")

local ef_checksum = ProtoExpert.new("kestro.checksum.bad", "Wrong checksum", expert.group.CHECKSUM, expert.severity.ERROR)
kestro.experts = {ef_checksum}

local interface_name = Field.new("frame.interface_name")
local packet_direction = Field.new("frame.packet_flags_direction")

local function sum8(tvb, from, count)
    local s = 0
    for i = from, from + count - 1 do s = s + tvb(i, 1):uint() end
    return s % 256
end

-- "to generator" / "from generator" from the packet's flags (1 inbound, 2 outbound).
local function direction_text(peer)
    local d = packet_direction()
    if d and d.value == 2 then return "to " .. peer end
    if d and d.value == 1 then return "from " .. peer end
    return "unknown"
end

local function decode_item(text)
    -- The longest head the table knows: up to five capital letters.
    local letters = text:match("^[A-Z]+") or ""
    for n = math.min(#letters, 5), 2, -1 do
        local head = letters:sub(1, n)
        if items[head] then return head, items[head], text:sub(n + 1) end
    end
    return nil
end

-- One generator-link unit in tvb; dir is the direction text. Returns the Info text.
local function dissect_unit(tvb, tree, dir)
    local n = tvb:len()
    local first = tvb(0, 1):uint()
    if n == 1 and first == 0x06 then
        tree:add(f.unit, tvb(0, 1), "ACK")
        return "ACK"
    elseif n == 1 and first == 0x15 then
        tree:add(f.unit, tvb(0, 1), "NAK")
        return "NAK"
    elseif n == 2 and first == 0x45 then
        tree:add(f.unit, tvb(0, 2), "E (and the byte it swallows)")
        return "E"
    elseif first == 0x01 and n >= 5 then
        local index = tvb(1, 1):uint()
        local length = tvb(2, 2):uint()
        local name = packets[index] or "unknown packet"
        tree:add(f.unit, tvb(0, n), "data bag")
        tree:add(f.bag_index, tvb(1, 1))
        tree:add(f.bag_packet, tvb(1, 1), name)
        tree:add(f.bag_length, tvb(2, 2))
        local payload = n - 5
        if payload > 0 then tree:add(f.bag_data, tvb(4, payload)) end
        local ck = tree:add(f.checksum, tvb(n - 1, 1))
        local good = sum8(tvb, 0, n - 1) == tvb(n - 1, 1):uint()
        tree:add(f.checksum_status, tvb(n - 1, 1), good and "good" or "bad")
        if not good then ck:add_proto_expert_info(ef_checksum) end
        return string.format("Data bag %d (%s), length %d%s", index, name, length, good and "" or " [bad checksum]")
    elseif n >= 3 and tvb(n - 2, 1):uint() == 0x03 then
        local text = tvb(0, n - 2):string()
        tree:add(f.unit, tvb(0, n), "message")
        tree:add(f.text, tvb(0, n - 2), text)
        local info = text
        local head, item, rest = decode_item(text)
        if head then
            tree:add(f.item, tvb(0, #head), head)
            tree:add(f.item_name, tvb(0, #head), item[1])
            local number = tonumber(rest)
            if number and #rest > 0 and #head + #rest <= n - 2 then
                local range = tvb(#head, #rest)
                tree:add(f.value, range, number)
                local shown
                if item[2] then
                    local scaled = number / item[3]
                    if item[3] == 1 then
                        shown = string.format("%d %s", number, item[2])
                    else
                        shown = string.format("%.1f %s", scaled, item[2])
                    end
                else
                    shown = tostring(number)
                end
                tree:add(f.value_text, range, shown)
                info = string.format("%s: %s %s", text, item[1], shown)
            else
                info = string.format("%s: %s", text, item[1])
            end
        end
        local ck = tree:add(f.checksum, tvb(n - 1, 1))
        local good = sum8(tvb, 0, n - 1) == tvb(n - 1, 1):uint()
        tree:add(f.checksum_status, tvb(n - 1, 1), good and "good" or "bad")
        if not good then
            ck:add_proto_expert_info(ef_checksum)
            info = info .. " [bad checksum]"
        end
        return info
    end
    tree:add(f.unit, tvb(0, n), "bytes that make no unit")
    return "Unrecognised bytes"
end

local function is_console()
    local name = interface_name()
    return name and tostring(name.value):find("console", 1, true) ~= nil
end

local controls = {
    [0x02] = "start of AprData.bin upload", [0x03] = "start of AprStruct.bin upload",
    [0x04] = "download done", [0x06] = "ACK", [0x15] = "NAK",
}

local function dissect_console(tvb, pinfo, root)
    pinfo.cols.protocol = "KESTRO-CONSOLE"
    local tree = root:add(console, tvb())
    local dir = direction_text("console")
    tree:add(cf.direction, dir)
    local n = tvb:len()
    local info
    if n == 4 and tvb(0, 1):uint() == 0xFF and tvb(2, 1):uint() == 0xFF and tvb(1, 1):uint() == tvb(3, 1):uint() then
        tree:add(cf.kind, tvb(), "command header")
        tree:add(cf.code, tvb(1, 1))
        info = string.format("Command header 0x%02x", tvb(1, 1):uint())
    elseif n == 13 and tvb(0, 1):uint() == 0xFF and tvb(2, 1):uint() == 0xFF then
        tree:add(cf.kind, tvb(), "parameter frame")
        tree:add(cf.code, tvb(1, 1))
        tree:add(cf.param, tvb(4, 1))
        info = string.format("Parameter frame 0x%02x, parameter %d", tvb(1, 1):uint(), tvb(4, 1):uint())
    elseif n == 1 and (pinfo.p2p_dir == P2P_DIR_RECV or controls[tvb(0, 1):uint()]) then
        local b = tvb(0, 1):uint()
        local name = controls[b] or string.format("byte 0x%02x", b)
        tree:add(cf.kind, tvb(), "control byte")
        tree:add(cf.control, tvb(0, 1), name)
        info = "Control: " .. name
    else
        tree:add(cf.kind, tvb(), "download block")
        tree:add(cf.block_length, tvb(0, n - 1), n - 1)
        tree:add(cf.checksum, tvb(n - 1, 1))
        local good = sum8(tvb, 0, n - 1) == tvb(n - 1, 1):uint()
        info = string.format("Download block, %d data bytes, checksum %s", n - 1, good and "good" or "bad")
    end
    pinfo.cols.info = dir .. ": " .. info
end

function kestro.dissector(tvb, pinfo, root)
    if tvb:len() == 0 then return 0 end
    if is_console() then
        dissect_console(tvb, pinfo, root)
        return tvb:len()
    end
    pinfo.cols.protocol = "KESTRO"
    local tree = root:add(kestro, tvb())
    local dir = direction_text("generator")
    tree:add(f.direction, dir)
    pinfo.cols.info = dir .. ": " .. dissect_unit(tvb, tree, dir)
    return tvb:len()
end

-- ---- CAN: the frames of 0x550 and 8 joined into units ---------------------------------
-- Every unit starts with a fresh frame; what is left of the frame that ends a unit is
-- padding. On the first pass the frames are joined in order; the unit is shown on its
-- last frame.

local can_units = {}    -- frame number -> {bytes = ByteArray, count = frames}
local can_pending = {}  -- CAN identifier -> {bytes = ByteArray, count = frames}

-- How many bytes of buf make a whole unit, or nil while it is not complete.
local function unit_length(buf)
    local n = buf:len()
    if n == 0 then return nil end
    local first = buf:get_index(0)
    if first == 0x06 or first == 0x15 then return 1 end
    if first == 0x45 and n >= 2 and buf:get_index(1) ~= 0x03 and (buf:get_index(1) < 0x30 or buf:get_index(1) > 0x39)
        and (buf:get_index(1) < 0x41 or buf:get_index(1) > 0x5A) then
        return 2
    end
    if first == 0x01 then
        if n < 4 then return nil end
        local total = 5 + buf:get_index(2) * 256 + buf:get_index(3)
        if n >= total then return total end
        return nil
    end
    for i = 0, n - 2 do
        if buf:get_index(i) == 0x03 then return i + 2 end
    end
    return nil
end

local can_proto = Proto("kestro_can", "Kestro generator link over CAN")
local can_id_field = Field.new("can.id")

function can_proto.dissector(tvb, pinfo, root)
    local idf = can_id_field()
    local id = idf and idf.value or 0
    if not pinfo.visited then
        local p = can_pending[id] or {bytes = ByteArray.new(), count = 0}
        p.bytes:append(tvb:bytes())
        p.count = p.count + 1
        local length = unit_length(p.bytes)
        if length then
            can_units[pinfo.number] = {bytes = p.bytes:subset(0, length), count = p.count}
            can_pending[id] = nil
        elseif p.count > 64 then
            can_pending[id] = nil
        else
            can_pending[id] = p
        end
    end
    pinfo.cols.protocol = "KESTRO"
    local unit = can_units[pinfo.number]
    local peer = (id == 0x550) and "to generator" or "from generator"
    if not unit then
        root:add(kestro, tvb(), "Kestro unit continues in the next frame")
        pinfo.cols.info = peer .. ": (frame of a unit)"
        return tvb:len()
    end
    local utvb = unit.bytes:tvb("Kestro unit")
    local tree = root:add(kestro, utvb())
    tree:add(f.direction, peer)
    tree:add(f.frames, string.format("%d frame(s)", unit.count))
    pinfo.cols.info = peer .. ": " .. dissect_unit(utvb, tree, peer)
    return tvb:len()
end

function can_proto.init()
    can_units = {}
    can_pending = {}
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, kestro)
local can_ids = DissectorTable.get("can.id")
can_ids:add(0x550, can_proto)
can_ids:add(8, can_proto)
