<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar">
<context>
    <name>QVelto::VeltoTrayIcon</name>
    <message>
        <source>Open %1</source>
        <translation>فتح %1</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>خروج</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>%1 already running.</source>
        <translation>%1 قيد التشغيل بالفعل.</translation>
    </message>
    <message>
        <source>Failed to load OpenSSL.</source>
        <translation>تعذر تحميل OpenSSL.</translation>
    </message>
    <message>
        <source>Failed to configure system service.</source>
        <translation>تعذر إعداد خدمة النظام.</translation>
    </message>
    <message>
        <source>Failed to create server list data base.</source>
        <translation>تعذر إنشاء قاعدة بيانات قائمة الخوادم.</translation>
    </message>
</context>
<context>
    <name>QVelto::ServerListModel</name>
    <message>
        <source>Random</source>
        <translation>عشوائي</translation>
    </message>
</context>
</TS>
