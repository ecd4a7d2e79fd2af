#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The parts of a driver package's INF file that an installation needs: the device class
// and the models (description and hardware ids) that the manufacturers list.
class InfFile
{
public:
    struct Model {
        QString description; // with %string% references resolved
        QString hardwareId;  // as the INF spells it
    };

    // False when the file cannot be read or is no INF of a network driver; error() says why.
    bool load(const QString &path);
    QString error() const { return error_; }

    QString deviceClass() const { return deviceClass_; }
    QList<Model> models() const { return models_; }
    // The model whose hardware id equals hardwareId without regard to case, if any.
    const Model *findModel(const QString &hardwareId) const;

private:
    QString error_;
    QString deviceClass_;
    QList<Model> models_;
};
