// An ONVIF client (the npm package "onvif") as a video-management system uses
// the camera: connect with digests, list profiles and encoder configurations,
// ask for stream and snapshot URIs, change the encoder, move the zoom and the
// focus, store and recall presets.
// Environment: ONVIF_NPM, CAM_IP, CAM_PORT, ADMIN_PASSWORD, MODE, OUT (a file
// that receives KEY=value lines for the calling script), LENS_LOG (the zoom
// module's wire log), and per mode: WIDTH, HEIGHT (setenc), PRESET (recall).
'use strict';
const fs = require('fs');
const path = require('path');
const onvif = require(path.join(process.env.ONVIF_NPM, 'node_modules', 'onvif'));

let failed = 0;
function check(name, ok, detail) {
	console.log((ok ? 'ok: ' : 'FAILED: ') + name + (ok ? '' : '  ' + String(detail).slice(0, 1500)));
	if (!ok) failed++;
}
function call(cam, method, ...args) {
	return new Promise((resolve) => {
		cam[method](...args, (err, data, xml) => resolve({err, data, xml}));
	});
}
function out(key, value) {
	fs.appendFileSync(process.env.OUT, key + '=' + value + '\n');
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits (up to two minutes) until the zoom module has received a command
// matching re after the first `from` lines of its log; returns the line count.
async function wire(re, from, what) {
	for (let i = 0; i < 1200; i++) {
		const lines = fs.existsSync(process.env.LENS_LOG) ?
			fs.readFileSync(process.env.LENS_LOG, 'utf8').split('\n').filter((l) => l) : [];
		if (lines.slice(from).some((l) => re.test(l))) return lines.length;
		await sleep(100);
	}
	check(what + ' reaches the zoom module', false, 'no line matching ' + re);
	return from;
}
function lensLines() {
	return fs.existsSync(process.env.LENS_LOG) ?
		fs.readFileSync(process.env.LENS_LOG, 'utf8').split('\n').filter((l) => l).length : 0;
}

async function connect() {
	const cam = new onvif.Cam({hostname: process.env.CAM_IP, port: Number(process.env.CAM_PORT), username: 'admin',
		password: process.env.ADMIN_PASSWORD, autoconnect: false, timeout: 20000});
	const r = await call(cam, 'connect');
	check('connect (date, capabilities, sources, profiles) with digests', !r.err, r.err);
	return cam;
}

async function media(cam) {
	let r = await call(cam, 'getProfiles');
	const tokens = (r.data || []).map((p) => p.$ && p.$.token);
	check('getProfiles lists the two fixed profiles', !r.err && tokens.includes('0_PROFILE_WITH_THERMAL') &&
		tokens.includes('1_PROFILE_WITH_THERMAL'), r.err || JSON.stringify(tokens));
	const p0 = (r.data || []).find((p) => p.$ && p.$.token === '0_PROFILE_WITH_THERMAL') || {};
	check('profile 0 carries the primary encoder and the PTZ configuration',
		p0.videoEncoderConfiguration && p0.videoEncoderConfiguration.$.token === '0_PRIMARY_VIDEO_ENCODER_CONFIG_WITH_AUDIO' &&
		p0.PTZConfiguration && p0.PTZConfiguration.$.token === 'PTZConfigurationToken1', JSON.stringify(p0).slice(0, 800));
	r = await call(cam, 'getVideoEncoderConfigurations');
	const enc = (r.data || []).map((c) => c.$.token + ' ' + c.encoding + ' ' + c.resolution.width + 'x' + c.resolution.height);
	check('getVideoEncoderConfigurations: primary H.264 and the secondary stream', !r.err && enc.length === 2 &&
		/^0_PRIMARY.* H264 \d+x\d+$/.test(enc[0]), r.err || JSON.stringify(enc));
	for (const [name, token] of [['PRIMARY', '0_PROFILE_WITH_THERMAL'], ['SECONDARY', '1_PROFILE_WITH_THERMAL']]) {
		r = await call(cam, 'getStreamUri', {protocol: 'RTSP', profileToken: token});
		check('getStreamUri RTSP ' + token, !r.err && r.data && /^rtsp:\/\//.test(r.data.uri), r.err || JSON.stringify(r.data));
		if (r.data) out('RTSP_' + name, r.data.uri);
		r = await call(cam, 'getStreamUri', {protocol: 'HTTP', profileToken: token});
		check('getStreamUri HTTP ' + token, !r.err && r.data && /^http:\/\//.test(r.data.uri), r.err || JSON.stringify(r.data));
		if (r.data) out('HTTP_' + name, r.data.uri);
	}
	r = await call(cam, 'getSnapshotUri', {profileToken: '1_PROFILE_WITH_THERMAL'});
	check('getSnapshotUri', !r.err && r.data && /\/capture\/ch1\.jpg$/.test(r.data.uri), r.err || JSON.stringify(r.data));
	if (r.data) out('SNAPSHOT', r.data.uri);
	r = await call(cam, 'getStreamUri', {protocol: 'RTSP', profileToken: 'no-such-profile'});
	check('getStreamUri of an unknown profile is refused', !!r.err && /profile/i.test(String(r.err)), r.err);

	// Profiles: create, change, delete; deleting another profile keeps the stored one.
	r = await call(cam, 'createProfile', {name: 'nvr'});
	check('createProfile without a token', !r.err, r.err);
	r = await call(cam, 'createProfile', {name: 'nvr'});
	const second = r.data && r.data.$ && r.data.$.token;
	check('a second createProfile with the same name gets its own token', !r.err && second && second !== 'nvr',
		r.err || JSON.stringify(r.data));
	r = await call(cam, 'addVideoEncoderConfiguration', {profileToken: 'nvr',
		configurationToken: '1_SECONDARY1_VIDEO_ENCODER_CONFIG_WITH_AUDIO'});
	check('addVideoEncoderConfiguration stores the profile', !r.err, r.err);
	r = await call(cam, 'deleteProfile', second);
	check('deleteProfile of the other created profile', !r.err, r.err);
	r = await call(cam, 'deleteProfile', '0_PROFILE_WITH_THERMAL');
	check('deleteProfile of a fixed profile is refused', !!r.err, JSON.stringify(r.data));
	r = await call(cam, 'getStreamUri', {protocol: 'RTSP', profileToken: 'nvr'});
	check('the created profile streams its secondary encoder', !r.err && /\/Secondary$/.test(r.data.uri),
		r.err || JSON.stringify(r.data));
}

async function setenc(cam) {
	let r = await call(cam, 'getVideoEncoderConfigurations');
	const c = (r.data || [])[0];
	check('getVideoEncoderConfigurations before the change', !r.err && c, r.err);
	if (!c) return;
	const t0 = Date.now();
	r = await call(cam, 'setVideoEncoderConfiguration', {token: c.$.token, name: c.name, encoding: 'H264',
		resolution: {width: Number(process.env.WIDTH), height: Number(process.env.HEIGHT)}, quality: 4,
		rateControl: {frameRateLimit: 25, encodingInterval: 1, bitrateLimit: 2048},
		H264: {govLength: 25, H264Profile: 'Main'}});
	check('setVideoEncoderConfiguration answers before the encoders restart', !r.err && Date.now() - t0 < 4000,
		r.err || (Date.now() - t0) + ' ms');
	r = await call(cam, 'setVideoEncoderConfiguration', {token: c.$.token, encoding: 'H264',
		resolution: {width: 1921, height: 1080}});
	check('an odd width is refused', !!r.err && /ConfigModify|not possible/i.test(String(r.err) + r.xml), r.err);
}

async function ptz(cam) {
	let n = lensLines();
	let r = await call(cam, 'continuousMove', {zoom: 0.5});
	check('continuousMove zoom in', !r.err, r.err);
	n = await wire(/^81 01 04 07 2[0-7] FF$/, n, 'zoom tele');
	r = await call(cam, 'stop', {zoom: true});
	check('stop', !r.err, r.err);
	n = await wire(/^81 01 04 07 00 FF$/, n, 'zoom stop');
	r = await call(cam, 'continuousMove', {zoom: -0.3, timeout: 1000});
	check('continuousMove zoom out for one second', !r.err, r.err);
	n = await wire(/^81 01 04 07 3[0-7] FF$/, n, 'zoom wide');
	n = await wire(/^81 01 04 07 00 FF$/, n, 'the stop after the time-out');
	r = await call(cam, 'absoluteMove', {zoom: 0.5, onlySendZoom: true});
	check('absoluteMove', !r.err, r.err);
	n = await wire(/^81 01 04 47 0. 0. 0. 0. FF$/, n, 'zoom position');
	r = await call(cam, 'relativeMove', {zoom: 0.1, onlySendZoom: true});
	check('relativeMove', !r.err, r.err);
	n = await wire(/^81 01 04 47 0. 0. 0. 0. FF$/, n, 'relative zoom');
	r = await call(cam, 'absoluteMove', {x: 1.5, y: 0, zoom: 0.2});
	check('absoluteMove outside the space is refused', !!r.err, JSON.stringify(r.data));
	r = await call(cam, 'absoluteMove', {zoom: 0.25, onlySendZoom: true});
	n = await wire(/^81 01 04 47 0. 0. 0. 0. FF$/, n, 'zoom to the preset position');
	r = await call(cam, 'setPreset', {presetName: 'door', presetToken: '7'});
	check('setPreset 7', !r.err, r.err);
	r = await call(cam, 'setPreset', {presetName: 'x', presetToken: '300'});
	check('setPreset outside the table is refused', !!r.err, JSON.stringify(r.data));
	r = await call(cam, 'getPresets');
	check('getPresets lists preset 7 "door"', !r.err && r.data && r.data.door && String(r.data.door.$.token) === '7', r.err || JSON.stringify(r.data));
	r = await call(cam, 'gotoPreset', {preset: '7'});
	check('gotoPreset 7', !r.err, r.err);
	r = await call(cam, 'gotoPreset', {preset: '9'});
	check('gotoPreset of a free record is refused', !!r.err, JSON.stringify(r.data));
}

async function recall(cam) {
	let r = await call(cam, 'getPresets');
	check('after a restart getPresets still lists "door"', !r.err && r.data && r.data.door &&
		String(r.data.door.$.token) === process.env.PRESET,
		r.err || JSON.stringify(r.data));
	r = await call(cam, 'gotoPreset', {preset: process.env.PRESET});
	check('gotoPreset after a restart', !r.err, r.err);
}

async function imaging(cam) {
	// The zoom module's input offers focus only (brightness and the like belong to image-sensor inputs).
	const token = '0_VIDEO_SOURCE';
	let r = await call(cam, 'getImagingSettings', {token});
	check('getImagingSettings answers the focus of the zoom module', !r.err && r.data && r.data.focus &&
		r.data.brightness === undefined, r.err || JSON.stringify(r.data));
	let n = lensLines();
	r = await call(cam, 'imagingMove', {token, continuous: {speed: 0.3}});
	check('imaging move (continuous focus far)', !r.err, r.err);
	n = await wire(/^81 01 04 08 (02|2[0-7]) FF$/, n, 'focus far');
	r = await call(cam, 'imagingMove', {token, continuous: {speed: 1.5}});
	check('a focus speed beyond 1 is refused', !!r.err, JSON.stringify(r.data));
	r = await call(cam, 'imagingStop', {token});
	check('imaging stop', !r.err, r.err);
	await wire(/^81 01 04 08 00 FF$/, n, 'focus stop');
}

(async () => {
	const cam = await connect();
	if (!failed) {
		if (process.env.MODE === 'media') await media(cam);
		else if (process.env.MODE === 'setenc') await setenc(cam);
		else if (process.env.MODE === 'ptz') await ptz(cam);
		else if (process.env.MODE === 'recall') await recall(cam);
		else if (process.env.MODE === 'imaging') await imaging(cam);
	}
	console.log(failed + ' failed');
	process.exit(failed ? 1 : 0);
})();
