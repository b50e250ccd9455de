#!/usr/bin/env bash
# Fails when the shared library exports a name that is not part of its
# interface, or lacks one that must be there.
set -euo pipefail
lib=$1
names=$(nm -D --defined-only "$lib" | awk '{print $NF}')

# The interface: QVS_, QD9_ and MP4 functions with C linkage; the static
# module factories I...Module::Create and I...Module::GetMonitorGUIDFromWindow;
# free QVS_ functions exported under their decorated (C++) names.
allowed='^(QVS_[A-Za-z0-9_]*|QD9_[A-Za-z0-9_]*|MP4[A-Za-z0-9_]*'
allowed+='|_ZN[0-9]+I[A-Za-z0-9_]*Module(6Create|24GetMonitorGUIDFromWindow)E[A-Za-z0-9_]*'
allowed+='|_Z[0-9]+QVS_[A-Za-z0-9_]*)$'

required=(
  _ZN20ISinkConnectorModule6CreateERPS_
  _ZN22ISourceConnectorModule6CreateERPS_
  _ZN23IDShowCaptureEnumModule6CreateERPS_
  _ZN26IColorSpaceConvertorModule6CreateEii16_QV_COLOR_FORMATS0_iRPS_
  _ZN20IVideoSnapshotModule6CreateERPS_
  _ZN15IMP4MuxerModule6CreateEPKDsjRPS_
  _ZN18IH264EncoderModule6CreateE16_QV_COLOR_FORMATPK19_H264_ENCODER_PARAMRPS_
  _ZN17IAACEncoderModule6CreateEiiiiiiRPS_
  _ZN15IAVIMuxerModule6CreateEPKDsRPS_
  _ZN24IDSoundCaptureEnumModule6CreateERPS_
  _ZN25IDSoundRendererEnumModule6CreateERPS_
  _ZN20IDSoundCaptureModule6CreateERK5_GUIDRPS_
  _ZN21IDSoundRendererModule6CreateERK5_GUIDiiiiRPS_
  _ZN20IDDrawRendererModule6CreateEPK5_GUIDP6HWND__16_QV_COLOR_FORMATiiiiRPS_
  _ZN20IDDrawRendererModule24GetMonitorGUIDFromWindowEP6HWND__P5_GUID
  QVS_CreateVideoRenderer
  QVS_CreateD3DRenderer
  QVS_CreateD3DRendererEx
  QVS_OpenVideoCaptureEx
  QVS_Initialize
  QVS_RefreshDevices
  QVS_Uninitialize
  _Z18QVS_InitializeCorev
  QD9_Init
  QD9_CreateMP4Muxer
  _Z19QVS_StartD9RendererPv
  _Z18QVS_StopD9RendererPv
)
# Exported only under their decorated names.
decorated_only=(QVS_InitializeCore QVS_StartD9Renderer QVS_StopD9Renderer)

status=0
unexpected=$(grep -Ev "$allowed" <<<"$names" || true)
if [ -n "$unexpected" ]; then
  echo "exported but not part of the interface:"
  c++filt <<<"$unexpected" | sed 's/^/  /'
  status=1
fi
for name in "${required[@]}"; do
  if ! grep -qx "$name" <<<"$names"; then
    echo "missing export: $name ($(c++filt "$name"))"
    status=1
  fi
done
for name in "${decorated_only[@]}"; do
  if grep -qx "$name" <<<"$names"; then
    echo "exported under its plain name: $name"
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports: $(wc -l <<<"$names") names, all part of the interface"
exit $status
