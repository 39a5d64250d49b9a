# Plays READER_FILE (a frame-counter clip of READER_W x READER_H) in a VideoPlayer and checks the
# texture Godot shows. Godot shows the whole coded frame, padding included, and ignores the picture
# offset: the picture's own rows and columns must be where they are in the source. Prints "ok" or
# "FAIL: reasons" and sets the exit status.
extends SceneTree

const FPS = 30
var vp
var t = 0.0
var W = 0
var H = 0
var frames = []
var faults = []
var finished = false

func _init():
	W = int(OS.get_environment("READER_W"))
	H = int(OS.get_environment("READER_H"))
	var vs = VideoStreamTheora.new()
	vs.set_file(OS.get_environment("READER_FILE"))
	vp = VideoPlayer.new()
	vp.stream = vs
	vp.rect_size = Vector2(W, H)
	get_root().add_child(vp)
	vp.play()

func lum(img, x, y):
	var c = img.get_pixel(x, y)
	return 255.0 * (0.299 * c.r + 0.587 * c.g + 0.114 * c.b)

# The counter: 12 bits in blocks W/14 wide from x = W/14, in a band at 35% of the height and
# inverted in the band below; -1 when a bit is not clear.
func counter(img):
	var bw = W / 14
	var bh = H / 10
	var y0 = H * 35 / 100
	var n = 0
	for i in range(12):
		var x = (i + 1) * bw + bw / 2
		var a = lum(img, x, y0 + bh / 2)
		var b = lum(img, x, y0 + bh + bh / 2)
		if abs(a - b) < 80:
			return -1
		if a > b:
			n |= 1 << i
	return n

# 16 luma values from a picture edge inwards must be 6 white, 6 black, then grey.
func edge(img, name, x0, y0, dx, dy):
	var values = []
	var bad = false
	for i in range(16):
		var v = int(lum(img, x0 + i * dx, y0 + i * dy))
		values.append(v)
		if (i < 6 and v < 180) or (i >= 6 and i < 12 and v > 60) or (i >= 12 and (v < 60 or v > 180)):
			bad = true
	if bad:
		faults.append("%s edge %s (want 6 white, 6 black, grey)" % [name, str(values)])

func sample(final):
	var tex = vp.get_video_texture()
	if tex == null:
		return
	var img = tex.get_data()
	if img == null or img.is_empty():
		return
	img.lock()
	var n = counter(img)
	if n >= 0:
		frames.append(n)
	if final:
		var fw = (W + 15) / 16 * 16
		var fh = (H + 15) / 16 * 16
		if img.get_width() != fw or img.get_height() != fh:
			faults.append("texture %dx%d, want the frame %dx%d" % [img.get_width(), img.get_height(), fw, fh])
		else:
			var y = H / 5
			var x = W * 3 / 5
			edge(img, "left", 0, y, 1, 0)
			edge(img, "right", W - 1, y, -1, 0)
			edge(img, "top", x, 0, 0, 1)
			edge(img, "bottom", x, H - 1, 0, -1)
		var clock = int(vp.get_stream_position() * FPS)
		if n < clock - 3 or n > clock + 1:
			faults.append("at %.3f s the frame shown is %d" % [vp.get_stream_position(), n])
	img.unlock()

func _idle(delta):
	if finished:
		return false
	t += delta
	vp.update()
	if t >= 0.4 and frames.size() == 0:
		sample(false)
	if t >= 1.2 or t >= 8.0:
		sample(true)
		if frames.size() < 2 or frames[-1] <= frames[0]:
			faults.append("frames shown while playing %s" % str(frames))
		if faults.empty():
			print("ok")
		else:
			print("FAIL: " + PoolStringArray(faults).join("; "))
			OS.exit_code = 1
		finished = true
		quit()
	return false
