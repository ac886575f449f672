#pragma once

enum class SensorKind { none, imx327, imx334, imx385, imx385_lvds, imx415 };

// The image sensor named in "/tmp/sensor_type"; none when the file is
// missing or names no known sensor.
SensorKind read_sensor_kind();
// True when "/tmp/codec_type" says the external 8822 codec is fitted.
bool read_codec_external();
